#include "tests/support/webSocketTestClient.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string base64(const unsigned char* bytes, std::size_t count) {
    std::string out(4 * ((count + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The status line's code and the fields of an answer's head.
void parseHead(std::string_view head, HttpAnswer& answer) {
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) == 0 && statusLine.size() >= 12) {
        answer.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    }
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        std::string_view line = head.substr(at, end - at);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            answer.fields.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        }
        at = end + 2;
    }
}

}  // namespace

std::optional<std::string> HttpAnswer::field(std::string_view name) const {
    for (const auto& [fieldName, value] : fields) {
        if (lowered(fieldName) == lowered(name)) return value;
    }
    return std::nullopt;
}

std::string randomWebSocketKey() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return base64(bytes, sizeof bytes);
}

std::string acceptFor(std::string_view key) {
    std::string keyed = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(digest, size);
}

WebSocketTestClient::WebSocketTestClient(const std::string& sourceAddress, bool tls, std::uint16_t port,
                                         const std::string& serverAddress, int receiveBuffer)
    : serverHost(serverAddress), serverPort(port) {
    if (tls) {
        secure = std::make_unique<TlsTestClient>(sourceAddress, serverAddress, port, receiveBuffer);
        ready = secure->tcp().connected() && secure->handshake();
    } else {
        plain = std::make_unique<TestClient>(sourceAddress, serverAddress, port, receiveBuffer);
        ready = plain->connected();
    }
}

WebSocketTestClient::WebSocketTestClient(WebSocketTestClient&&) noexcept = default;
WebSocketTestClient& WebSocketTestClient::operator=(WebSocketTestClient&&) noexcept = default;
WebSocketTestClient::~WebSocketTestClient() = default;

std::string WebSocketTestClient::requestBytes(const UpgradeRequest& request) {
    key = request.key ? *request.key : randomWebSocketKey();
    std::string host = request.host.empty() ? serverHost + ":" + std::to_string(serverPort) : request.host;
    std::string out = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (request.upgrade) {
        out += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
        if (!key.empty()) out += "Sec-WebSocket-Key: " + key + "\r\n";
        if (!request.version.empty()) out += "Sec-WebSocket-Version: " + request.version + "\r\n";
        if (!request.protocols.empty()) out += "Sec-WebSocket-Protocol: " + request.protocols + "\r\n";
    }
    if (request.origin) out += "Origin: " + *request.origin + "\r\n";
    out += request.extraFields;
    out += "\r\n";
    return out;
}

HttpAnswer WebSocketTestClient::request(const UpgradeRequest& request) {
    if (!sendBytes(requestBytes(request))) return {};
    return readAnswer();
}

HttpAnswer WebSocketTestClient::readAnswer(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    HttpAnswer answer;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = held.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(held.size() + 1, deadline)) return answer;
    }
    parseHead(std::string_view(held).substr(0, headEnd + 2), answer);
    take(headEnd + 4);
    if (answer.status == 101) return answer;
    if (std::optional<std::string> length = answer.field("Content-Length")) {
        std::size_t count = static_cast<std::size_t>(std::stoul(*length));
        fill(count, deadline);
        answer.body = take(std::min(count, held.size()));
    } else {
        while (fill(held.size() + 1, deadline)) {
        }
        answer.body = take(held.size());
    }
    return answer;
}

std::string WebSocketTestClient::expectedAccept() const {
    return acceptFor(key);
}

bool WebSocketTestClient::upgrade(const UpgradeRequest& request) {
    if (!ready) return false;
    HttpAnswer answer = this->request(request);
    return answer.status == 101 && answer.field("Sec-WebSocket-Accept") == expectedAccept();
}

bool WebSocketTestClient::sendRaw(std::string_view bytes) {
    return sendBytes(bytes);
}

std::string WebSocketTestClient::frameBytes(unsigned char opcode, std::string_view payload, FrameForm form) const {
    std::string out;
    out.push_back(static_cast<char>((form.fin ? 0x80 : 0) | ((form.rsv & 7) << 4) | (opcode & 0x0F)));
    const unsigned char maskBit = form.masked ? 0x80 : 0;
    const std::uint64_t size = payload.size();
    int lengthBytes = form.lengthBytes;
    if (lengthBytes == 0) lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    if (lengthBytes == 0) {
        out.push_back(static_cast<char>(maskBit | size));
    } else {
        out.push_back(static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127)));
        for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (form.masked) {
        RAND_bytes(mask, sizeof mask);
        out.append(reinterpret_cast<const char*>(mask), sizeof mask);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

bool WebSocketTestClient::sendFrame(unsigned char opcode, std::string_view payload, FrameForm form) {
    return sendBytes(frameBytes(opcode, payload, form));
}

bool WebSocketTestClient::sendClose(std::optional<std::uint16_t> code, std::string_view reason) {
    std::string payload;
    if (code) {
        payload.push_back(static_cast<char>(*code >> 8));
        payload.push_back(static_cast<char>(*code & 0xFF));
        payload += reason;
    }
    return sendFrame(OpClose, payload);
}

std::optional<ServerFrame> WebSocketTestClient::readFrame(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    if (!fill(2, deadline)) return std::nullopt;
    const auto first = static_cast<unsigned char>(held[0]), second = static_cast<unsigned char>(held[1]);
    std::size_t headerSize = 2;
    std::uint64_t size = second & 0x7F;
    if (size >= 126) headerSize += size == 126 ? 2 : 8;
    const bool masked = (second & 0x80) != 0;
    if (masked) headerSize += 4;
    if (!fill(headerSize, deadline)) return std::nullopt;
    if (size >= 126) {
        size = 0;
        for (std::size_t i = 2; i < headerSize - (masked ? 4 : 0); ++i) {
            size = (size << 8) | static_cast<unsigned char>(held[i]);
        }
    }
    if (!fill(headerSize + size, deadline)) return std::nullopt;
    ServerFrame frame;
    frame.fin = (first & 0x80) != 0;
    frame.rsv = (first >> 4) & 7;
    frame.opcode = first & 0x0F;
    frame.masked = masked;
    std::string header = take(headerSize);
    frame.payload = take(static_cast<std::size_t>(size));
    if (masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= header[headerSize - 4 + i % 4];
    }
    return frame;
}

std::optional<std::string> WebSocketTestClient::receiveMessage(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    std::string message;
    for (;;) {
        std::optional<ServerFrame> frame = readFrame(leftUntil(deadline));
        if (!frame) return std::nullopt;
        if (frame->opcode >= OpClose) {
            controls.push_back(*frame);
            if (frame->opcode == OpClose) return std::nullopt;
            continue;
        }
        if (frame->opcode == OpText) onlyBinaryMessages = false;
        message += frame->payload;
        if (frame->fin) return message;
    }
}

CloseSeen WebSocketTestClient::awaitClose(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    CloseSeen seen;
    while (std::optional<ServerFrame> frame = readFrame(leftUntil(deadline))) {
        if (frame->opcode != OpClose) continue;
        seen.closeFrame = true;
        seen.code = frame->payload.size() >= 2 ? static_cast<std::uint16_t>(
                                                     (static_cast<unsigned char>(frame->payload[0]) << 8) |
                                                     static_cast<unsigned char>(frame->payload[1]))
                                               : 1005;
        break;
    }
    if (seen.closeFrame) seen.endedAfter = endedByServer(leftUntil(deadline));
    return seen;
}

bool WebSocketTestClient::endedByServer(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (!end) {
        held.clear();
        if (!fill(1, deadline) && !end) return false;
    }
    return true;
}

void WebSocketTestClient::reset() {
    if (plain) plain->reset();
    if (secure) secure->tcp().reset();
}

void WebSocketTestClient::close() {
    if (plain) plain->close();
    if (secure) secure->tcp().close();
}

bool WebSocketTestClient::sendBytes(std::string_view bytes) {
    return plain ? plain->send(bytes) : secure->send(bytes);
}

bool WebSocketTestClient::fill(std::size_t count, Clock::time_point deadline) {
    char buffer[65536];
    while (held.size() < count && !end) {
        // What comes past count is held for the next read.
        long got = plain ? plain->receiveSome(buffer, sizeof buffer, leftUntil(deadline))
                         : secure->receiveSome(buffer, sizeof buffer, leftUntil(deadline));
        if (got < 0) return false;
        if (got == 0) end = true;
        held.append(buffer, static_cast<std::size_t>(std::max(got, 0L)));
    }
    return held.size() >= count;
}

std::string WebSocketTestClient::take(std::size_t count) {
    std::string out = held.substr(0, count);
    held.erase(0, count);
    return out;
}

}  // namespace quorvel::testing
