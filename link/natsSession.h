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

// What the link holds while the client reconnects, as the NATS protocol's
// bytes (some 30 more than the frame each): a few thousand texts of chat.
// Past it a publish fails, and the piece is dropped and counted.
constexpr int HeldWhileDownLimit = 256 << 10;

struct SessionSettings {
    std::vector<std::string> urls;
    std::string room;
    std::string subject;
    std::string caFile;  // empty: the system's trusted CAs (tls:// only)
    ClusterCredentials credentials;
};

// Link thread. Connects, or starts retrying when no server answers at once,
// and subscribes to the room, whose messages go to inbound. False when the
// client refused to start at all; sessionClosed() is then true.
bool openSession(const SessionSettings& settings, RoomInbound& inbound);

// Link thread. Hands a message for the room to the NATS client, which sends
// it or, while it reconnects, holds it. False when it did neither.
bool publishToRoom(const std::string& subject, std::string_view message);

// Whether the client has given the connection up for good (it retries
// forever, so only after a fault of its own); any thread.
bool sessionClosed();

// Link thread: lets a closed connection go, so that a new one can be opened.
void closeSession();

// Whether the NATS client takes the file's CA certificates; why not if not.
bool checkCaFile(const std::string& path, std::string& why);

}  // namespace quorvel
