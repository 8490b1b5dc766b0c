#pragma once
// A network of several hosts for the tests, made by scripts/test-network.sh
// inside the test's own private namespaces: each host a network namespace of
// its own on a bridge in the test's, where the test itself (the tester) sits.
// Addresses come from 198.18.0.0/15; nothing the hosts send leaves.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

using namespace std::chrono_literals;

// The tester's own address on the bridge, and the ones its clients may take
// so that a server's connect lines tell them apart.
inline const std::string TesterAddress = "198.18.0.1";
constexpr int TesterClientAddresses = 99;
// 198.18.0.101 for index 0, up to 198.18.0.199.
std::string testerClientAddress(int index);

struct CommandResult {
    int status = -1;  // exit status; -1 when ended by a signal or never run
    std::string output;
    std::string errors;
};

// Runs a command to its end, with the standard streams captured.
CommandResult runCommand(const std::vector<std::string>& command);

// What a TCP connect found: the peer accepted, the peer's host answered that
// nothing listens there (so it was reached), nothing came back in time, or
// another failure (such as no route).
enum class Reach { Connected, Refused, TimedOut, Failed };
const char* reachName(Reach reach);

// A non-blocking TCP connection from source to address:port, once connected
// within patience; -1 otherwise, with what happened in reach.
int connectWithin(const std::string& source, const std::string& address, std::uint16_t port,
                  std::chrono::milliseconds patience, Reach& reach);
Reach reachFromTester(const std::string& address, std::uint16_t port, std::chrono::milliseconds patience,
                      const std::string& source = TesterAddress);

// Whether a network can be made here; when not, why.
struct NetworkAvailability {
    bool available = false;
    bool refused = false;  // the system forbids it (no root): skip, do not fail
    std::string reason;
};
NetworkAvailability testNetworkAvailability();

class TestNetwork {
public:
    // Brings up a network of the named hosts at 198.18.1.1, .2, ... in order.
    // One network at a time per test process.
    explicit TestNetwork(const std::vector<std::string>& hostNames);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool isUp() const { return up; }
    // When it is not up: what the script said.
    const std::string& failure() const { return failureText; }

    const std::string& name() const { return networkName; }
    const std::vector<std::string>& hosts() const { return hostNames; }
    std::string address(const std::string& host) const;

    // The command prefix that runs a program on host, with the host's own
    // network, host name and hosts file; as ServerOptions::launcher. Killing
    // the started process's group ends the program.
    std::vector<std::string> launcher(const std::string& host) const;
    CommandResult run(const std::string& host, const std::vector<std::string>& command) const;
    // A TCP connect from host to address:port, given up after patience.
    Reach reach(const std::string& fromHost, const std::string& address, std::uint16_t port,
                std::chrono::milliseconds patience) const;

    // Every packet between host and other (a host or "tester"), or between
    // host and everyone, is dropped until heal.
    bool cut(const std::string& host, const std::string& other = "");
    bool heal(const std::string& host);
    // Ends whatever runs on the hosts and removes the network; again is harmless.
    bool down();

private:
    std::string networkName;
    std::vector<std::string> hostNames;
    std::vector<std::string> hostAddresses;
    std::string failureText;
    bool up = false;
};

// A long-running program, such as one started through a launcher, in a
// process group of its own that dies with the test. Its standard output and
// error are kept together.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& command);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool running();
    // SIGKILL to its process group; waits until it has ended.
    void kill();
    // Until it has ended by itself, within patience: true if it did.
    bool ended(std::chrono::milliseconds patience);
    std::string output() const;
    pid_t pid() const { return child; }

private:
    pid_t child = -1;
    bool reaped = false;
    int outputFd = -1;
};

}  // namespace quorvel::testing
