#pragma once
// A browser's first bytes: its HTTP/1.1 request, read as it comes and bounded,
// and the answers to it (RFC 6455 section 4.2, RFC 7230's request grammar).
// Like the frames that follow (webSocketSession.h) it is a transformer of
// bytes: no socket, no wait, no clock. Server side only.
//
// How a caller drives it, each time the socket has something:
//   used = takeRequestBytes(reader, received)
//   HttpHeadWaiting:  wait for more (the deadline is the caller's)
//   HttpHeadRefused:  send refusalAnswer(reader.refusal), then close
//   HttpHeadComplete: request = parseRequestHead(reader.head), then
//     request.refusal != HttpOk: send refusalAnswer(request.refusal), close;
//     request.upgrade: choose by request.path, request.origin and
//       request.offersBinary; send switchingProtocolsAnswer(request.key, ...)
//       and go on with frames (received past `used` are the first of them),
//       or refuse (refusalAnswer(HttpForbidden), HttpNotFound) and close;
//     otherwise a plain request: pageAnswer(...) or a refusal, then close.
// Every answer but the 101 says `Connection: close`; the caller closes once
// it has sent it. The reader holds at most HttpHeadLimit bytes; once the
// head is parsed it may go.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum HttpStatus {
    HttpOk = 200,
    HttpBadRequest = 400,
    HttpForbidden = 403,
    HttpNotFound = 404,
    HttpMethodNotAllowed = 405,
    HttpUpgradeRequired = 426,
    HttpFieldsTooLarge = 431,
};

// The most a request's head may take, its final empty line and any empty
// lines before it included: a browser's upgrade is some 500 bytes and a few
// KiB of cookies still fit, as in common servers' defaults.
constexpr std::size_t HttpHeadLimit = 8 * 1024;

enum HttpHeadProgress {
    HttpHeadWaiting = 0,   // the head has not ended yet
    HttpHeadComplete = 1,  // head holds the whole head
    HttpHeadRefused = 2,   // too large or not lines of HTTP: refusal says the answer
};

struct HttpHeadReader {
    // From the request line to the empty line that ends the head, both
    // included with their CR LF.
    std::string head;
    std::size_t taken = 0;      // bytes taken, empty lines before the request line too
    std::size_t lineStart = 0;  // where in head the line under way began
    HttpHeadProgress progress = HttpHeadWaiting;
    // With HttpHeadRefused: 431 past the limit (400 while still in the
    // request line), 400 for a CR or an LF alone.
    HttpStatus refusal = HttpOk;
};

// Takes the request's bytes as they come and returns how many of them it
// used: all of them while the head has not ended, else up to its end (what
// follows is the client's next bytes) or up to the byte that refused it.
// Once complete or refused it takes nothing more.
std::size_t takeRequestBytes(HttpHeadReader& reader, std::string_view bytes);

struct HttpRequest {
    // HttpOk for a well-formed request; else the answer it must get: 400
    // (not HTTP/1.x's grammar, no Host, a body, a WebSocket upgrade without
    // its fields), 405 (not GET), 426 (a WebSocket version other than 13).
    HttpStatus refusal = HttpOk;
    std::string target;  // origin form, as sent: "/chat?room=1"; an absolute form's path and query
    std::string path;    // the target before any '?': "/chat"
    // A well-formed WebSocket opening handshake (version 13, a key of 16
    // bytes); otherwise a plain GET.
    bool upgrade = false;
    std::string key;                    // Sec-WebSocket-Key, for switchingProtocolsAnswer
    std::optional<std::string> origin;  // the Origin field, when there is one
    std::string host;                   // the Host field, as sent: "relay.example:8080"
    bool offersBinary = false;          // Sec-WebSocket-Protocol lists "binary"
};

// Parses a head that takeRequestBytes completed.
HttpRequest parseRequestHead(std::string_view head);

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 of the key and the
// protocol's GUID (RFC 6455 section 4.2.2).
std::string webSocketAccept(std::string_view key);

// 101 Switching Protocols for a request's key, with `Sec-WebSocket-Protocol:
// binary` when the server takes the subprotocol the client offered. No
// extension is ever taken.
std::string switchingProtocolsAnswer(std::string_view key, bool binary);

// A refusal, with a short text body: 400, 403, 404, 405 (with Allow: GET),
// 426 (with Sec-WebSocket-Version: 13 and Upgrade: websocket) or 431.
std::string refusalAnswer(HttpStatus status);

// What a 200 answer carries; the fields are the caller's and kept as given.
struct HttpPage {
    std::string_view body;
    std::string_view contentType;            // "text/html; charset=utf-8"
    std::string_view contentSecurityPolicy;  // empty: no such field
};

// 200 OK with the page, never cached (Cache-Control: no-store), its type
// never sniffed (X-Content-Type-Options: nosniff).
std::string pageAnswer(const HttpPage& page);

}  // namespace quorvel
