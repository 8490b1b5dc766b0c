#pragma once
// The link that joins relays into one room through NATS servers (--cluster).
// Every piece a local client sends is published to the room's subject, and
// every piece another relay of the room published is handed to the relay
// thread, which shows it and passes it to every local client as it does a
// local client's. Neither the relay thread nor start-up ever waits for NATS:
// the link has a thread of its own that connects, reconnects and publishes,
// and the NATS client's threads only hand pieces over.

#include "link/linkFiles.h"
#include "link/natsSession.h"
#include "link/outbox.h"
#include "link/roomFrame.h"
#include "link/roomInbound.h"
#include "link/roomKey.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {


struct ClusterSettings {
    std::vector<std::string> urls;
    std::string room = "quorvel";
    std::string roomKey;         // empty: frames carry no tag (--room-key)
    std::string caCertificates;  // --cluster-ca's PEM text; empty: the system's CAs
    ClusterCredentials credentials;
};

// What the link's thread keeps from one turn to the next: its thread only.
struct Publisher {
    FrameHeader next;  // this relay's origin, and the sequence of its next piece
    std::string frame;
    PieceQueue sending;  // taken from the outbox
    PieceQueue held;     // taken from the outbox and not yet published, in order
    LinkCounts due;
    bool connected = false;
    std::string server;     // the ID of the server connected to last
    std::string serverNow;  // scratch: the one connected to now
    std::chrono::steady_clock::time_point settledAt = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point reopenAt = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point lastPublished{};
};

// One relay's link to its room: made in main beside the relay loop, and
// given to the link's thread and, as their closure, to every handler of the
// NATS client. A test may make several.
struct ClusterLink {
    SessionSettings settings;
    RoomKey key;
    RoomInbound inbound;  // what comes from the room, on the client's threads
    Outbox outbox;        // what goes to it, and the counts of what it lost
    NatsSession session;  // the connection, and what its lines said
    Publisher publisher;
    std::thread thread;
    // What the link's thread last saw, for the metrics' thread to read.
    std::atomic<bool> running{false};
    std::atomic<bool> connectedNow{false};
    std::atomic<std::size_t> heldNow{0};
};

// What the metrics show of a link: whether it runs and is connected, the
// pieces it holds, and its counts since the start.
struct LinkReading {
    bool running = false;
    bool connected = false;
    std::size_t held = 0;
    LinkCounts totals;
};
LinkReading readLink(ClusterLink& link);

// Whether the NATS client takes the CA certificates, PEM text read from
// --cluster-ca's file (readCaFile); why not if not.
bool clusterCaUsable(const std::string& certificates, std::string& why);

// Starts the link's thread, which connects to any of the servers (retrying
// for as long as it takes) and joins the room: the other relays' pieces go
// to the room link's inbox, and what its outbox holds is published. Called
// once for a link, after it has joined the relay's room (joinRoomLink) and
// before the relay thread starts. False when the link cannot start, with
// why in whyNot.
bool startClusterLink(ClusterLink& link, const ClusterSettings& settings, RoomLink& room, std::string& whyNot);

// Ends the link's thread and its connection, and returns once no handler of
// the NATS client can reach the link any more; a link that never started is
// left as it is. For a link let go before the process ends: the server's
// lives as long as the process.
void stopClusterLink(ClusterLink& link);

}  // namespace quorvel
