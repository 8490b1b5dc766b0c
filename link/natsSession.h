#pragma once
// The link's connection to the NATS servers, through the NATS C client: made
// once by the link thread and kept by the client, which reconnects on its
// own, to any server of the list, for as long as it takes. The client's
// threads report what happens to it as lines and hand the room's messages to
// roomInbound.

#include "link/linkFiles.h"
#include "link/roomInbound.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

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

// Link thread. Connects, or starts retrying when no server answers at once,
// and subscribes to the room, whose messages go to inbound. False when the
// client refused to start at all; sessionClosed() is then true.
bool openSession(const SessionSettings& settings, RoomInbound& inbound);

enum class Publishing {
    Sent,    // the NATS client took it for a connected server
    NotNow,  // not connected now: to be published once it is
    Failed,  // connected, and refused all the same
};

// Link thread. Hands a message for the room to the NATS client while it is
// connected to a server.
Publishing publishToRoom(const std::string& subject, std::string_view message);

// Link thread: the ID of the server the client is connected to now; false
// while it is not connected. A server started again has a new one.
bool connectedServerId(std::string& id);

// Whether the client has given the connection up for good (it retries
// forever, so only after a fault of its own); any thread.
bool sessionClosed();

// Link thread: lets a closed connection go, so that a new one can be opened.
void closeSession();

// Whether the NATS client takes the CA certificates (PEM text); why not if not.
bool checkCaCertificates(const std::string& certificates, std::string& why);

}  // namespace quorvel
