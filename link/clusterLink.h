#pragma once
// The link that joins relays into one room through NATS servers (--cluster).
// Every piece a local client sends is published to the room's subject, and
// every piece another relay of the room published is handed to the relay
// thread, which shows it and passes it to every local client as it does a
// local client's. Neither the relay thread nor start-up ever waits for NATS:
// the link has a thread of its own that connects, reconnects and publishes,
// and the NATS client's threads only hand pieces over.

#include "link/linkFiles.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct RoomLink;

struct ClusterSettings {
    std::vector<std::string> urls;
    std::string room = "quorvel";
    std::string roomKey;  // empty: frames carry no tag (--room-key)
    std::string caCertificates;  // --cluster-ca's PEM text; empty: the system's CAs
    ClusterCredentials credentials;
};

// False in a build without the link (Windows), which refuses --cluster.
bool clusterLinkAvailable();

// Whether the NATS client takes the CA certificates, PEM text read from
// --cluster-ca's file (readCaFile); why not if not. Always false without the
// link.
bool clusterCaUsable(const std::string& certificates, std::string& why);

// Starts the link's thread, which connects to any of the servers (retrying
// for as long as it takes) and joins the room: the other relays' pieces go
// to the room link's inbox, and what its outbox holds is published. Called
// once, after the link has joined the relay's room (joinRoomLink) and before
// the relay thread starts. False when the link cannot start, with why in
// whyNot.
bool startClusterLink(const ClusterSettings& settings, RoomLink& room, std::string& whyNot);

}  // namespace quorvel
