#pragma once
// How a member of the room is reached: the socket it came on, or none for
// the link to other relays, and what its kind keeps to carry texts over it
// (a TLS session for a TLS client). The pass asks a connection a few
// things: take its input, whether input waits, offer it bytes, whether
// output waits, close it; each is dispatched on the kind here, in one place,
// so that a new transport is one more kind and one more entry in each.
//
// A connection writes no line of its own: what happened is its result, and
// the relay says it.

#include "platform/ownedSocket.h"
#include "platform/sockets.h"
#include "relay/deadlines.h"
#include "relay/pieceQueue.h"
#include "tls/tlsSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

struct RoomLink;
struct TlsCredentials;
struct WebSocketState;
struct BrowserPolicy;

enum class ConnectionKind {
    Plain,         // TCP
    Tls,           // TLS over TCP
    WebSocket,     // a browser: WebSocket over TCP
    TlsWebSocket,  // a browser: WebSocket over TLS
    RoomLink,      // the link to the other relays: texts come from and go to its queues
};

// How the texts of a pass reach a member: as one stream of their bytes, or
// of WebSocket frames, one binary message a text (what is not taken waiting
// in its backlog); or each text on its own, to the room link's outbox.
enum class Delivery { Stream, WebSocketStream, PieceByPiece };

enum ReceiveResult {
    Received = 0,
    Failed = 1,      // with lastError: neither a reset nor nothing waiting
    Closed = 2,
    Reset = 3,
    NothingWaiting = 4,
    // A handshake failed (TLS's, a browser's opening one): an answer, if
    // the connection has one, goes out as it lingers.
    HandshakeRefused = 5,
    // The peer broke its protocol (a TLS record that did not decrypt, a
    // WebSocket fault); brokenLayer names which. A close frame, if the
    // connection has one, goes out as it lingers.
    Broken = 6,
    Answered = 7,  // a plain HTTP request (the chat page, a 404 or 405): its answer goes out as it lingers
};

// What offering bytes came to.
enum FlushResult {
    Flushed = 0,        // the connection took everything, or what it had room for
    FlushFailed = 1,    // with sendError: the bytes cannot go out
    SessionRefused = 2, // the TLS session took no more bytes: they cannot go out
    PeerReset = 3,      // the peer reset the connection
};

// The most of a client's bytes one pass takes, and so the most of a text:
// a pass takes one piece from each client, so that a sender faster than
// the passes waits in its own socket, where TCP holds it back.
constexpr int ReceiveBufferSize = 512;

// What a connection whose socket could not be made non-blocking is offered
// at once, when its socket says it takes more: little enough that the send
// cannot wait, so that the pass never waits for it.
constexpr int BlockingSendChunk = 512;

struct Connection {
    ConnectionKind kind = ConnectionKind::Plain;
    OwnedSocket socket;
    bool nonBlocking = false;
    // What the latest calls left: the switch's or a send's result; the
    // error number of the switch or of a receive (a send leaves it alone);
    // and that of the latest send that failed.
    std::int32_t lastResult = 0;
    std::int32_t lastError = 0;
    std::int32_t sendError = 0;
    // The socket had no room when last offered: it is offered nothing more
    // until it says it takes more.
    bool socketFull = false;
    bool peerReset = false;        // a send met a reset
    // A TLS handshake's reply could not be sent (sendError says why); the
    // relay says so.
    bool replyFailed = false;
    std::uint64_t bytesTaken = 0;  // all the socket has taken so far
    // In the room: at once over TCP, once its handshake is done over TLS,
    // once its opening handshake is done over WebSocket.
    bool joined = true;
    bool joinedNow = false;  // the last input completed the handshake
    bool tlsReady = false;   // the TLS handshake is done
    std::unique_ptr<TlsSession> tls;
    std::unique_ptr<WebSocketState> webSocket;
    const BrowserPolicy* browsers = nullptr;  // what a browser's handshake is judged by
    // The session ended (closed, cut short, failed) after the plaintext the
    // last input gave: the next input says so, without a socket event.
    bool endWaiting = false;
    const char* brokenLayer = "";  // with Broken: "TLS" or "WebSocket"
    RoomLink* room = nullptr;  // the room link's

    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();
};

// A TCP connection as accepted: non-blocking, Nagle's algorithm off, its
// send buffer bounded. The connection is usable whatever the switch said;
// SOCKET_ERROR (with lastError) when it stays blocking.
int openConnection(Connection& connection, SOCKET connectedSocket);

// What a connection needs before it is served, on the relay thread: a TLS
// one its session, made from the credentials as they are now. One that is
// not joined after it has a handshake to make. False when it cannot start.
bool startConnection(Connection& connection, const TlsCredentials& credentials);

Delivery deliveryOf(const Connection& connection);

// The input a pass takes: one piece of at most ReceiveBufferSize bytes from
// a client (a TLS client's decrypted), a bounded share of the room's from
// the link; pieces are cut at their first zero byte. The TLS handshake's
// replies go out as it goes. Received when at least one piece was added.
ReceiveResult takeInput(Connection& connection, PieceQueue& pieces);

// Input waits without a socket event: decrypted bytes, the end of a
// session, the room's pieces.
bool inputWaiting(const Connection& connection);

// Offers bytes (a stream's, or one piece of a PieceByPiece delivery); how
// many it took. A blocking socket is offered a small piece at most; a TLS
// connection takes bytes only once what it encrypted before has all gone
// out, so that what waits for a slow reader waits in its backlog.
std::size_t offerBytes(Connection& connection, std::string_view bytes, FlushResult& result);

// Bytes the connection took or made that have not all gone out yet (a TLS
// session's ciphertext, a browser's pong): offered again with an empty offer.
bool outputWaiting(const Connection& connection);

// The server ends the connection: what it still has to say goes out, once,
// as far as its socket takes it at once (a WebSocket close frame), then a
// TLS session's close_notify; a lingering connection has said all it had
// to. The socket closes when the connection goes.
void closeConnection(Connection& connection);

// The server has had its last word to the peer (a browser's HTTP answer, a
// close frame): the connection is out of the room, and stays until that
// word has gone out and the peer has ended its side (its input says when),
// so that nothing the peer has yet to read is lost to a reset.
bool lingering(const Connection& connection);
// Of the bytes queued for a lingering connection, how many it must still
// take: the rest of the frame its socket is in the middle of.
std::size_t bytesStillDue(const Connection& connection, std::string_view queued);

// Why the handshake of a connection that has not joined failed or took too
// long: "TLS" or "WebSocket", for the lines that say so.
const char* handshakeName(const Connection& connection);

// "TLS failed: ", "WebSocket failed: ": the line of a connection that came
// to Broken.
std::string brokenLine(const Connection& connection);

// Whether the kind pings a member that has been quiet (a browser's); when
// it was last heard from (the relay times the pings), and a ping for it;
// false, and no ping, when one went already and nothing has been heard since.
bool pingsWhenQuiet(const Connection& connection);
SteadyTime lastHeardFrom(const Connection& connection);
bool pingQuietPeer(Connection& connection);

// The transport under a connection, for its kinds: TCP, or TLS over it.
// Reads at most most bytes (a TLS connection's decrypted: its handshake's
// replies go out as it goes); Received with got bytes, or why not.
ReceiveResult readTransport(Connection& connection, char* into, std::size_t most, std::size_t& got);
// Writes bytes; how many it took (a TLS connection encrypts a chunk of them
// once what it encrypted before has gone).
std::size_t writeTransport(Connection& connection, std::string_view bytes, FlushResult& result);
bool transportOutputWaiting(const Connection& connection);
bool transportInputWaiting(const Connection& connection);
// Appends a piece as the pass takes one: the bytes up to the first zero byte.
void addCutPiece(PieceQueue& pieces, const char* bytes, std::size_t count);

}  // namespace quorvel
