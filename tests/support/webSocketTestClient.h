#pragma once
// A browser for the end-to-end tests: a WebSocket client (RFC 6455) over a
// TCP connection from a source address of the test's choosing, or over TLS
// for wss://. Written apart from the server's codec (websocket/), so that a
// fault of that codec cannot hide itself here: it makes any request and any
// frame, well-formed or not, and reads the server's answers and frames as
// they are.

#include "tests/support/testClient.h"
#include "tests/support/tlsTestClient.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

// The port the tests give --websocket.
constexpr std::uint16_t WebSocketPort = 8080;

constexpr unsigned char OpContinuation = 0x0, OpText = 0x1, OpBinary = 0x2, OpClose = 0x8, OpPing = 0x9,
                        OpPong = 0xA;

// An opening handshake's request. Fields left as they are make a browser's
// upgrade; each one changes one thing of it.
struct UpgradeRequest {
    std::string method = "GET";
    std::string path = "/";
    std::string host;  // empty: the server's address and the port connected to
    bool upgrade = true;                 // false: a plain GET, without the upgrade's fields
    std::optional<std::string> key;      // empty: a fresh random key; "" leaves the field out
    std::string version = "13";          // "": no Sec-WebSocket-Version
    std::optional<std::string> origin;   // none: no Origin field
    std::string protocols;               // "": no Sec-WebSocket-Protocol
    std::string extraFields;             // raw bytes put before the empty line, CR LF and all
};

// The server's HTTP answer: its status line's code, its fields, and a body
// of Content-Length bytes.
struct HttpAnswer {
    int status = 0;  // 0: no status line came
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    // The first field of the name, whatever its case.
    std::optional<std::string> field(std::string_view name) const;
};

// How a frame is put on the wire.
struct FrameForm {
    bool fin = true;
    unsigned rsv = 0;     // the three reserved bits, 0 to 7
    bool masked = true;
    int lengthBytes = 0;  // 0: the shortest form; 2 or 8: that extended length however short
};

struct ServerFrame {
    bool fin = false;
    unsigned rsv = 0;
    unsigned char opcode = 0;
    bool masked = false;
    std::string payload;
};

// What the frames read up to a close came to.
struct CloseSeen {
    bool closeFrame = false;      // the server's close frame came
    std::uint16_t code = 0;       // its code; 1005 for a close without one
    bool endedAfter = false;      // and then the connection ended
};

class WebSocketTestClient {
public:
    // With tls, a TLS handshake first (wss://).
    explicit WebSocketTestClient(const std::string& sourceAddress, bool tls = false,
                                 std::uint16_t port = WebSocketPort, const std::string& serverAddress = ServerAddress,
                                 int receiveBuffer = 0);
    WebSocketTestClient(WebSocketTestClient&&) noexcept;
    WebSocketTestClient& operator=(WebSocketTestClient&&) noexcept;
    ~WebSocketTestClient();

    bool connected() const { return ready; }

    // Sends the request and reads the answer: its head, and its body when it
    // is not a 101 (up to Content-Length, or to the connection's end).
    HttpAnswer request(const UpgradeRequest& request = {});
    // The request alone, as it would go out; its key becomes lastKey.
    std::string requestBytes(const UpgradeRequest& request);
    // Reads an answer to what was sent already.
    HttpAnswer readAnswer(std::chrono::milliseconds patience = 20s);
    // The key of the last request, and the accept it must have been answered with.
    const std::string& lastKey() const { return key; }
    std::string expectedAccept() const;
    // The request, a 101 with the key's accept: true once it is a member.
    bool upgrade(const UpgradeRequest& request = {});

    bool sendRaw(std::string_view bytes);
    // One frame, masked with a fresh key unless the form says otherwise.
    std::string frameBytes(unsigned char opcode, std::string_view payload, FrameForm form = {}) const;
    bool sendFrame(unsigned char opcode, std::string_view payload, FrameForm form = {});
    bool sendText(std::string_view text) { return sendFrame(OpText, text); }
    bool sendBinary(std::string_view bytes) { return sendFrame(OpBinary, bytes); }
    // A close frame with the code (and reason); without a code, an empty one.
    bool sendClose(std::optional<std::uint16_t> code = 1000, std::string_view reason = {});

    // The next frame whole, or none when the connection ended or patience
    // ran out (ended() says which).
    std::optional<ServerFrame> readFrame(std::chrono::milliseconds patience = 20s);
    // The next data message (its fragments put together), skipping control
    // frames, which are kept in controls; none at a close or the end.
    std::optional<std::string> receiveMessage(std::chrono::milliseconds patience = 20s);
    // Frames up to the server's close and the end of the connection after it.
    CloseSeen awaitClose(std::chrono::milliseconds patience = 20s);
    // True when the server has closed the connection; what came before is
    // dropped.
    bool endedByServer(std::chrono::milliseconds patience = 20s);
    bool ended() const { return end; }

    // Control frames receiveMessage skipped, in order.
    std::vector<ServerFrame> controls;
    // Whether the messages read so far were binary frames (and no text).
    bool onlyBinaryMessages = true;

    void reset();  // abortive: RST
    void close();  // orderly: FIN

private:
    bool sendBytes(std::string_view bytes);
    // Until count bytes are held, the connection ends or patience runs out.
    bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);
    std::string take(std::size_t count);

    std::unique_ptr<TestClient> plain;
    std::unique_ptr<TlsTestClient> secure;
    bool ready = false;
    bool end = false;
    std::string held;  // received, not yet read
    std::string key;
    std::string serverHost;
    std::uint16_t serverPort = 0;
};

// An upgrade's key: base64 of 16 random bytes.
std::string randomWebSocketKey();
// Sec-WebSocket-Accept for a key, by RFC 6455 section 4.2.2.
std::string acceptFor(std::string_view key);

}  // namespace quorvel::testing
