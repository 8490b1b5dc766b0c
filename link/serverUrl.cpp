/*
 * Splits a server URL into host, port and flags, and makes the text by which a server is shown.
 * parseServerUrl checks length and credentials, then works on what follows the last '@', and
 * writes to parsed only when every check has passed. shownServer tries that parse first and falls
 * back to a narrower reading of its own, which gives an empty string when it does not fit. The
 * helpers work on views into the caller's text.
 */
#include "link/serverUrl.h"

namespace quorvel {
namespace {

constexpr std::string_view Scheme = "nats://";
constexpr std::string_view TlsScheme = "tls://";
constexpr std::size_t LongestHostName = 253;
constexpr std::size_t LongestUrl = 512;

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits, '-' and '.', as names and IPv4 addresses are written.
bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > LongestHostName || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        if (!isLetterOrDigit(c) && c != '-' && c != '.') return false;
    }
    return true;
}

// [hex digits, ':' and '.'], brackets included.
bool validIPv6Literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
        if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    // Five digits at most keep value at or below 99999, so it cannot overflow. port is written
    // only on success, which lets the caller put the default there beforehand.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string_view withoutScheme(std::string_view url) {
    // substr stops at the end of a short text, so no length check is needed. The comparison is
    // case-sensitive, and one scheme at most is taken off.
    if (url.substr(0, Scheme.size()) == Scheme) url.remove_prefix(Scheme.size());
    else if (url.substr(0, TlsScheme.size()) == TlsScheme) url.remove_prefix(TlsScheme.size());
    return url;
}

// What follows the scheme and the credentials.
std::string_view hostAndPort(std::string_view url) {
    url = withoutScheme(url);
    std::size_t at = url.rfind('@');
    if (at != std::string_view::npos) url.remove_prefix(at + 1);
    return url;
}

bool validCredentials(std::string_view url) {
    url = withoutScheme(url);
    std::size_t at = url.rfind('@');
    if (at == std::string_view::npos) return true;
    std::string_view credentials = url.substr(0, at);
    if (credentials.empty()) return false;
    for (char c : credentials) {
        // The cast lets bytes from 0x80 up pass; as signed chars they would be negative and
        // refused as control characters. As the split is at the last '@', one found here means the
        // URL had two.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/' || c == '@') return false;
    }
    return true;
}

}  // namespace

bool parseServerUrl(std::string_view url, ServerUrl& parsed) {
    if (url.size() > LongestUrl || !validCredentials(url)) return false;
    std::string_view rest = hostAndPort(url);
    std::string_view host = rest;
    std::uint16_t port = NatsDefaultPort;
    std::size_t colon = rest.rfind(':');
    bool bracketed = !rest.empty() && rest.front() == '[';
    std::size_t closing = rest.rfind(']');
    // A colon starts a port only outside brackets. In [::1] the last colon stands before the ']',
    // so the default port stays; in [::1]:4223 it stands after it. A bare ::1 splits into host ":"
    // and port 1, and the host is then refused.
    if (colon != std::string_view::npos && (!bracketed || (closing != std::string_view::npos && colon > closing))) {
        host = rest.substr(0, colon);
        if (!parsePort(rest.substr(colon + 1), port)) return false;
    }
    if (!(bracketed ? validIPv6Literal(host) : validHostName(host))) return false;
    parsed.host = std::string(host);
    parsed.port = port;
    parsed.tls = url.substr(0, TlsScheme.size()) == TlsScheme;
    parsed.credentials = withoutScheme(url).find('@') != std::string_view::npos;
    return true;
}

std::string shownServer(std::string_view url) {
    ServerUrl parsed;
    if (parseServerUrl(url, parsed)) return parsed.host + ":" + std::to_string(parsed.port);
    std::string_view rest = hostAndPort(url.substr(0, LongestUrl));
    // The first colon, where the parse takes the last: any further colon falls into port and fails
    // the digit test. From user:secret:host, port becomes "secret:host" and nothing is shown.
    std::size_t colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // The range is not checked, so host:70000, which the parse refuses, is still shown as written.
    // An empty port passes here, which is why the next line asks about the colon too.
    bool portIsANumber = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!validHostName(host) || !portIsANumber || (colon != std::string_view::npos && port.empty())) return {};
    return std::string(rest);
}

}  // namespace quorvel
