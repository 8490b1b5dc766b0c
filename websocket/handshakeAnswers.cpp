#include "websocket/openingHandshake.h"

#include <openssl/evp.h>

namespace quorvel {

namespace {

// What RFC 6455 section 1.3 appends to every key before hashing it.
constexpr std::string_view AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

const char* reasonOf(HttpStatus status) {
    switch (status) {
    case HttpOk: return "OK";
    case HttpBadRequest: return "Bad Request";
    case HttpForbidden: return "Forbidden";
    case HttpNotFound: return "Not Found";
    case HttpMethodNotAllowed: return "Method Not Allowed";
    case HttpUpgradeRequired: return "Upgrade Required";
    case HttpFieldsTooLarge: return "Request Header Fields Too Large";
    }
    return "Bad Request";
}

void appendStatusLine(std::string& out, int status, std::string_view reason) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// The fields every answer that ends the connection has, the empty line and the body.
void appendBody(std::string& out, std::string_view contentType, std::string_view body) {
    appendField(out, "Content-Type", contentType);
    appendField(out, "Content-Length", std::to_string(body.size()));
    appendField(out, "X-Content-Type-Options", "nosniff");
    out += "\r\n";
    out += body;
}

}  // namespace

std::string webSocketAccept(std::string_view key) {
    std::string keyed(key);
    keyed += AcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(keyed.data(), keyed.size(), digest, &digestSize, EVP_sha1(), nullptr) != 1) return {};
    // Base64 of the 20 bytes: 28 characters and the zero EVP_EncodeBlock ends them with.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int encodedSize = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encodedSize));
}

std::string switchingProtocolsAnswer(std::string_view key, bool binary) {
    std::string out;
    appendStatusLine(out, 101, "Switching Protocols");
    appendField(out, "Upgrade", "websocket");
    appendField(out, "Connection", "Upgrade");
    appendField(out, "Sec-WebSocket-Accept", webSocketAccept(key));
    if (binary) appendField(out, "Sec-WebSocket-Protocol", "binary");
    out += "\r\n";
    return out;
}

std::string refusalAnswer(HttpStatus status) {
    std::string out;
    appendStatusLine(out, status, reasonOf(status));
    if (status == HttpMethodNotAllowed) appendField(out, "Allow", "GET");
    if (status == HttpUpgradeRequired) {
        // A 426 names the protocol to upgrade to, which the Connection field then lists.
        appendField(out, "Upgrade", "websocket");
        appendField(out, "Sec-WebSocket-Version", "13");
        appendField(out, "Connection", "Upgrade, close");
    } else {
        appendField(out, "Connection", "close");
    }
    appendBody(out, "text/plain; charset=utf-8", std::to_string(status) + " " + reasonOf(status) + "\n");
    return out;
}

std::string pageAnswer(const HttpPage& page) {
    std::string out;
    appendStatusLine(out, HttpOk, reasonOf(HttpOk));
    appendField(out, "Connection", "close");
    appendField(out, "Cache-Control", "no-store");
    if (!page.contentSecurityPolicy.empty()) appendField(out, "Content-Security-Policy", page.contentSecurityPolicy);
    appendBody(out, page.contentType, page.body);
    return out;
}

}  // namespace quorvel
