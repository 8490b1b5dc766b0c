#pragma once
// A browser's connection, one kind of Connection (relay/connection.h): its
// opening handshake, then WebSocket frames both ways (websocket/), over TCP
// or TLS. What a browser sends enters the pass as a client's bytes do, a
// message cut into pieces of at most ReceiveBufferSize bytes, one a pass;
// what the room relays reaches it as one binary message a text, framed once
// a pass for every browser (the pass log's frames). What the server says
// besides (the handshake's answer, the chat page, pongs, pings, a close)
// goes out between two of those frames, never within one. Once the server
// has had its last word (an HTTP answer, a close frame) the connection
// lingers out of the room: that word goes out, then the end of the server's
// sending, and what the browser still sends is dropped until it ends its
// side.

#include "relay/connection.h"
#include "websocket/openingHandshake.h"
#include "websocket/webSocketSession.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// Whose pages' browsers may join (--websocket-origin): besides the page the
// relay serves itself, which always may. A request without an Origin (a
// program, not a browser) is let in: the origin guards the browsers of
// people who may join from pages that would use them.
struct BrowserPolicy {
    std::vector<std::string> origins;
};

// Where the frames of the stream offered to a browser end, so that what the
// server says besides goes between two of them.
struct FrameTracker {
    unsigned char header[10] = {};
    std::size_t headerTaken = 0;
    std::uint64_t payloadLeft = 0;
};

struct WebSocketState {
    bool upgraded = false;
    HttpHeadReader request;   // until the opening handshake is done
    WebSocketSession session;
    // What the transport gave and the codec has not read yet: at most one
    // read, which is taken only once all of it has been read.
    std::string input;
    std::size_t inputAt = 0;
    // A message's bytes not yet taken as pieces.
    std::vector<char> message;
    std::size_t messageAt = 0;
    std::string control;  // what the server says besides the texts, in order
    FrameTracker frames;
    SteadyTime lastHeard{};
    bool pinged = false;  // a ping went out since the browser was last heard
    // The server has had its last word (an HTTP answer, a close frame): it
    // goes out, then the end of the server's sending; what the browser
    // still sends is read and dropped until it ends its side.
    bool closing = false;
    bool sendingEnded = false;
    bool closeNotifySaid = false;
};

void startWebSocket(Connection& connection);
ReceiveResult receiveWebSocket(Connection& connection, PieceQueue& pieces);
bool webSocketInputWaiting(const Connection& connection);
std::size_t offerWebSocket(Connection& connection, std::string_view frames, FlushResult& result);
bool webSocketOutputWaiting(const Connection& connection);
void sayWebSocketGoodbye(Connection& connection);
SteadyTime webSocketLastHeard(const Connection& connection);
bool queueWebSocketPing(Connection& connection);
bool webSocketLingering(const Connection& connection);
std::size_t webSocketFrameRest(const Connection& connection, std::string_view queued);

// Whether the browser's page may join: its own (the page of the address it
// asked for, over the scheme it came by) or one the policy names.
bool originAllowed(const BrowserPolicy* policy, bool secure, const HttpRequest& request);

}  // namespace quorvel
