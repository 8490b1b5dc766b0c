#pragma once
// One browser's WebSocket connection after its opening handshake
// (openingHandshake.h), as a transformer of bytes (RFC 6455, server side):
// the caller hands it what the socket received and gets back events (a
// message, a ping, a pong, the client's close, a failure); frames to the
// client are appended to the caller's buffers. It never touches a socket and
// never waits.
//
// How a caller drives it, each time the socket has something:
//   for (std::string_view rest = received; !rest.empty();) {
//       WebSocketEvent event = readWebSocket(session, rest);
//       rest.remove_prefix(event.used);
//       BinaryMessage, TextMessage: take event.payload
//       Ping:           appendPong(out, event.payload)
//       CloseReceived:  closeWebSocket(session, out, event.closeCode, {})  (echoes it)
//       Failed:         closeWebSocket(session, out, event.closeCode, {})
//   }
// then sends `out`; once webSocketFinished(session) and `out` has gone, it
// closes the connection (the server closes first, RFC 6455 section 7.1.1).
// An event's payload is valid until the next call on the session. To leave
// on its own, the caller sends closeWebSocket's frame and waits, with a
// deadline of its own, for the client's close; meanwhile the session drops
// the client's messages, pings and pongs. Nothing is read after the
// client's close or after a failure.
//
// Memory: the session keeps no received bytes but the message under way
// (webSocketHeldBytes, at most its messageLimit) and, in the record itself,
// one frame header and one control frame's payload. Frames to the client are
// made in the caller's buffers, once for any number of readers
// (appendBinaryMessage).

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The largest message, all its fragments together, a browser may send: a
// chat line or a paste, while what each browser holds stays small.
constexpr std::size_t WebSocketMessageLimit = 64 * 1024;

// The most a delivered message's storage keeps for the next one, enough for
// chat; more is let go once the message has been taken.
constexpr std::size_t WebSocketKeptMessageBytes = 2 * 1024;

// A control frame's payload, and a frame header with its mask, at most.
constexpr std::size_t WebSocketControlLimit = 125;
constexpr std::size_t WebSocketMostHeaderBytes = 14;

// Close codes the session reads or sends. CloseCodeNoStatus never goes on
// the wire: it stands for a close frame without a code.
constexpr std::uint16_t CloseCodeNormal = 1000;
constexpr std::uint16_t CloseCodeProtocolError = 1002;
constexpr std::uint16_t CloseCodeNoStatus = 1005;
constexpr std::uint16_t CloseCodeInvalidData = 1007;
constexpr std::uint16_t CloseCodeTooBig = 1009;

enum class WebSocketEventKind {
    NothingYet,     // every byte given was used and nothing is complete
    BinaryMessage,  // payload: the whole message
    TextMessage,    // payload: the whole message, well-formed UTF-8
    Ping,           // payload: to be sent back in a pong
    Pong,
    CloseReceived,  // closeCode: the client's (CloseCodeNoStatus when it gave none); payload: its reason
    Failed,         // closeCode: the code to close with; fault: why
};

// Why the client's bytes were refused; each fails the connection with 1002
// but TextNotUtf8 (1007) and MessageTooLarge (1009).
enum class WebSocketFault {
    None,
    Unmasked,            // a client's frame must be masked
    ReservedBits,        // no extension was agreed that would give them a meaning
    UnknownOpcode,
    FragmentedControl,   // a control frame without FIN
    ControlTooLong,      // a control frame's payload over 125 bytes
    LengthTooLarge,      // a 64-bit length with its top bit set
    StrayContinuation,   // a continuation frame with no message under way
    MessageInterrupted,  // a new message while a fragmented one is under way
    MessageTooLarge,     // over the session's messageLimit
    TextNotUtf8,
    CloseCodeCutShort,   // a close payload of one byte
    CloseCodeInvalid,    // a code that may not be sent (webSocketCloseCodeAllowed)
    CloseReasonNotUtf8,
};

struct WebSocketEvent {
    WebSocketEventKind kind = WebSocketEventKind::NothingYet;
    std::size_t used = 0;  // how many of the bytes given were read
    std::string_view payload;
    std::uint16_t closeCode = 0;
    WebSocketFault fault = WebSocketFault::None;
};

struct WebSocketSession {
    std::size_t messageLimit = WebSocketMessageLimit;

    // The frame under way: its header as far as it has come, then its payload.
    unsigned char header[WebSocketMostHeaderBytes] = {};
    std::size_t headerTaken = 0;
    bool inPayload = false;
    bool fin = false;
    unsigned char opcode = 0;
    unsigned char mask[4] = {};
    unsigned maskAt = 0;
    std::uint64_t payloadLeft = 0;

    // The message under way, its fragments so far, unmasked.
    std::vector<char> message;
    bool messageOpen = false;
    bool messageText = false;
    bool messageTaken = false;  // the last event gave it out: emptied on the next read
    Utf8Check utf8;

    // The control frame under way.
    unsigned char control[WebSocketControlLimit] = {};
    std::size_t controlSize = 0;

    bool closeReceived = false;
    bool closeSent = false;
    bool failed = false;
    std::uint16_t failureCode = 0;
    WebSocketFault fault = WebSocketFault::None;
};

// Reads the client's frames from `bytes` up to the first event, or all of
// them. After a failure every read gives it again; after the client's close
// every read uses all it is given and gives nothing.
WebSocketEvent readWebSocket(WebSocketSession& session, std::string_view bytes);

// Appends the server's close frame to `out`, once: false, and nothing
// appended, when one went before. CloseCodeNoStatus makes an empty close.
bool closeWebSocket(WebSocketSession& session, std::string& out, std::uint16_t code, std::string_view reason);

// Whether the caller may now close the connection: the server's close has
// been made and the client's came, or the session failed.
bool webSocketFinished(const WebSocketSession& session);

// The storage the session holds for a message under way, or kept from the
// last one; never more than its messageLimit.
std::size_t webSocketHeldBytes(const WebSocketSession& session);

// Whether a close frame may carry the code (RFC 6455 section 7.4 and IANA's
// registry): 1000 to 1003, 1007 to 1014, 3000 to 4999.
bool webSocketCloseCodeAllowed(std::uint16_t code);

// Frames to the client: never masked, each one whole (FIN set), its length
// in the shortest form. They keep no state, so a frame made once may go to
// any number of browsers.
//
// A binary message of the payload: the header for its size, then the payload.
void appendBinaryMessage(std::string& out, std::string_view payload);
// The header alone of a binary message of `payloadSize` bytes (2, 4 or 10
// bytes), for a caller that puts the payload after it itself.
void appendBinaryHeader(std::string& out, std::size_t payloadSize);
std::size_t webSocketHeaderSize(std::size_t payloadSize);
// At most 125 bytes of payload: more is cut.
void appendPing(std::string& out, std::string_view payload);
void appendPong(std::string& out, std::string_view payload);
// A close frame with the code and the reason, cut to its 123 bytes at a
// character's start; CloseCodeNoStatus makes an empty close.
void appendCloseFrame(std::string& out, std::uint16_t code, std::string_view reason);

}  // namespace quorvel
