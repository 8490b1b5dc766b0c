#pragma once
// The link's connection to the NATS servers, through the NATS C client: made
// by the link thread and kept by the client, which reconnects on its own, to
// any server of the list, for as long as it takes. The client's threads
// report what happens to it as lines and hand the room's messages to
// roomInbound; each of its handlers is given the link (clusterLink.h) as its
// closure.

#include "link/linkFiles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The NATS client's handles, as nats/nats.h declares them, so that the
// link's record needs none of the client's headers where it is made.
struct __natsConnection;
struct __natsSubscription;

namespace quorvel {

struct ClusterLink;

// What the link holds while it is down, as frames: a few thousand texts of
// chat. Past it a piece is dropped and counted. The NATS client may hold as
// much of what it took in the moment before it saw the connection go.
constexpr int HeldWhileDownLimit = 256 << 10;

// Between two attempts on the same server, and the most drawn at random on
// top of it (with TLS too): relays that lost the same server are all back
// within ReconnectWaitMs + ReconnectJitterMs of its return.
constexpr std::int64_t ReconnectWaitMs = 500;
constexpr std::int64_t ReconnectJitterMs = 100;

struct SessionSettings {
    std::vector<std::string> urls;
    std::string room;
    std::string subject;
    std::string caCertificates;  // PEM text; empty: the system's trusted CAs (tls:// only)
    ClusterCredentials credentials;
};

// One link's connection, reached by its thread and the NATS client's
// handlers alike.
struct NatsSession {
    // Set and let go by the link thread; the closed handler compares with
    // it, so that a connection let go does not close the one made after it.
    std::atomic<__natsConnection*> connection{nullptr};
    __natsSubscription* subscription = nullptr;  // link thread only
    std::atomic<bool> closed{false};

    // What the lines say about the connection; guarded by stateLock.
    std::mutex stateLock;
    bool up = false;
    bool everUp = false;
    // Since the link was last up: whether a line said it is down, and the
    // last fault a line named (a natsStatus, 0 for none), so that an outage
    // or a fault that lasts is one line.
    bool saidDown = false;
    int saidFault = 0;
    std::string server;  // the one connected to last, as HOST:PORT
    std::string roomName;
    std::chrono::steady_clock::time_point lastSlowLine{};

    // Guarded by stateLock: the connections not yet closed and the
    // subscriptions not yet done, whose handlers may still come; ending the
    // session waits until there are none. While it ends, no line.
    int liveConnections = 0;
    int liveSubscriptions = 0;
    bool ending = false;
    std::condition_variable handlersDone;
};

// Before the first link's thread starts: the NATS client's own start-up.
void startNatsClient();

// Link thread. Connects, or starts retrying when no server answers at once,
// and subscribes to the room, whose messages go to the link's inbound. False
// when the client refused to start at all; sessionClosed() is then true.
bool openSession(ClusterLink& link);

enum class Publishing {
    Sent,    // the NATS client took it for a connected server
    NotNow,  // not connected now: to be published once it is
    Failed,  // connected, and refused all the same
};

// Link thread. Hands a message for the room to the NATS client while it is
// connected to a server.
Publishing publishToRoom(NatsSession& session, const std::string& subject, std::string_view message);

// Link thread: the ID of the server the client is connected to now; false
// while it is not connected. A server started again has a new one.
bool connectedServerId(NatsSession& session, std::string& id);

// Whether the client has given the connection up for good (it retries
// forever, so only after a fault of its own); any thread.
bool sessionClosed(const NatsSession& session);

// Link thread: lets a closed connection go, so that a new one can be opened.
void closeSession(NatsSession& session);

// Once the link thread has ended: closes the connection and returns when no
// handler of the NATS client can come any more.
void endSession(NatsSession& session);

// Whether the NATS client takes the CA certificates (PEM text); why not if not.
bool checkCaCertificates(const std::string& certificates, std::string& why);

}  // namespace quorvel
