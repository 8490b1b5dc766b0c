#pragma once
// A flood of TLS connections that never become clients, as an attacker
// makes one without doing any cryptography: each connects and sends one
// ClientHello recorded beforehand, then resets; or connects and says
// nothing. Paced to a rate and bounded in count and time. The end-to-end
// suite and the bench's load generator (bench/loadgen/tlsFlood.cpp) both
// flood with it: it needs OpenSSL and the sockets, nothing of the tests.

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::testing {

// The first flight of an OpenSSL client: its ClientHello, as bytes.
std::string recordedClientHello();

enum class FloodKind {
    HelloThenReset,  // the canned ClientHello, then a reset
    Silent,          // a connection that says nothing and stays until the flood ends
};

struct FloodPlan {
    std::string serverAddress;
    std::uint16_t port = 0;
    std::string sourcePrefix = "127.0.9.";  // sources .1 to .250 in turn
    FloodKind kind = FloodKind::HelloThenReset;
    int perSecond = 1000;
    std::chrono::milliseconds duration{1000};
    int mostConnections = 100000;
};

struct FloodCount {
    long connected = 0;
    long failed = 0;  // connect refused or timed out
    std::chrono::steady_clock::duration took{};  // from the first connect to the last
};

// Runs the flood on the calling thread until its time or count is up. A
// connect that finds the server's accept queue full waits at most a second;
// once the flood's time is up no more are started, however far behind its
// pace it is.
FloodCount floodHandshakes(const FloodPlan& plan);

}  // namespace quorvel::testing
