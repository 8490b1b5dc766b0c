#include "websocket/openingHandshake.h"

#include <vector>

namespace quorvel {

namespace {

void refuse(HttpHeadReader& reader, HttpStatus status) {
    reader.progress = HttpHeadRefused;
    reader.refusal = status;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerCase(a[i]) != lowerCase(b[i])) return false;
    }
    return true;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

// A field's value: visible characters, spaces, tabs and obs-text.
bool isFieldValue(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 ? byte != '\t' : byte == 0x7F) return false;
    }
    return true;
}

// Whether a comma list (RFC 7230 section 7: empty elements allowed, OWS
// around each) has an element equal to `wanted`.
bool listHas(std::string_view list, std::string_view wanted, bool ignoringCase) {
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view element = trimmed(list.substr(0, comma));
        if (ignoringCase ? sameIgnoringCase(element, wanted) : element == wanted) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

struct Version {
    int major = 0;
    int minor = 0;
};

bool atLeast(Version version, int major, int minor) {
    return version.major > major || (version.major == major && version.minor >= minor);
}

// "HTTP/" DIGIT "." DIGIT.
bool readVersion(std::string_view text, Version& version) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !digit(text[5]) || text[6] != '.' || !digit(text[7])) {
        return false;
    }
    version = {text[5] - '0', text[7] - '0'};
    return true;
}

// The origin form of a request target, from either form a GET may take
// (RFC 7230 section 5.3): "/path?query", or "scheme://authority/path?query",
// whose authority the Host field repeats. Empty when it is neither.
std::string originForm(std::string_view target) {
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '#') return {};
    }
    if (!target.empty() && target.front() == '/') return std::string(target);
    std::size_t colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return {};
    for (char c : target.substr(0, colon)) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    std::string_view rest = target.substr(colon + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    if (pathStart == 0) return {};  // no authority
    if (pathStart == std::string_view::npos) return "/";
    std::string form(rest.substr(pathStart));
    if (form.front() == '?') form.insert(form.begin(), '/');
    return form;
}

// Sec-WebSocket-Key: the base64 form of 16 bytes, 22 characters and "==".
bool isKey(std::string_view key) {
    auto base64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char c : key.substr(0, 22)) {
        if (!base64(c)) return false;
    }
    return true;
}

// The fields that matter here; those that come once, and how often they came.
struct Fields {
    std::string upgrade;
    std::string connection;
    std::string protocol;
    std::string key;
    std::string version;
    std::string origin;
    std::string contentLength;
    std::string host;
    int hosts = 0;
    int keys = 0;
    int versions = 0;
    int origins = 0;
    int contentLengths = 0;
    bool transferEncoding = false;
};

void appendToList(std::string& list, std::string_view value) {
    if (!list.empty()) list += ',';
    list += value;
}

void takeField(Fields& fields, std::string_view name, std::string_view value) {
    auto is = [&](std::string_view wanted) { return sameIgnoringCase(name, wanted); };
    auto once = [&](std::string& into, int& count) {
        into = std::string(value);
        ++count;
    };
    if (is("Host")) once(fields.host, fields.hosts);
    else if (is("Upgrade")) appendToList(fields.upgrade, value);
    else if (is("Connection")) appendToList(fields.connection, value);
    else if (is("Sec-WebSocket-Protocol")) appendToList(fields.protocol, value);
    else if (is("Sec-WebSocket-Key")) once(fields.key, fields.keys);
    else if (is("Sec-WebSocket-Version")) once(fields.version, fields.versions);
    else if (is("Origin")) once(fields.origin, fields.origins);
    else if (is("Content-Length")) once(fields.contentLength, fields.contentLengths);
    else if (is("Transfer-Encoding")) fields.transferEncoding = true;
}

// One field line: name ":" OWS value OWS. No space before the colon and no
// line folded onto the one before (RFC 7230 section 3.2.4).
bool readField(Fields& fields, std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    std::string_view value = trimmed(line.substr(colon + 1));
    if (!isFieldValue(value)) return false;
    takeField(fields, line.substr(0, colon), value);
    return true;
}

// The head's lines without their CR LF, the final empty line left out.
std::vector<std::string_view> linesOf(std::string_view head) {
    std::vector<std::string_view> lines;
    while (true) {
        std::size_t end = head.find("\r\n");
        if (end == std::string_view::npos || end == 0) return lines;
        lines.push_back(head.substr(0, end));
        head.remove_prefix(end + 2);
    }
}

HttpRequest refused(HttpStatus status) {
    HttpRequest request;
    request.refusal = status;
    return request;
}

// What a request that asks for WebSocket must hold besides (RFC 6455
// section 4.2.1).
HttpStatus checkUpgrade(const Fields& fields, Version version) {
    if (!atLeast(version, 1, 1) || !listHas(fields.connection, "upgrade", true)) return HttpBadRequest;
    if (fields.versions != 1) return HttpBadRequest;
    if (trimmed(fields.version) != "13") return HttpUpgradeRequired;
    if (fields.keys != 1 || !isKey(fields.key)) return HttpBadRequest;
    return HttpOk;
}

}  // namespace

std::size_t takeRequestBytes(HttpHeadReader& reader, std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && reader.progress == HttpHeadWaiting) {
        char c = bytes[used++];
        if (reader.taken == HttpHeadLimit) {
            refuse(reader, reader.lineStart > 0 ? HttpFieldsTooLarge : HttpBadRequest);
            break;
        }
        ++reader.taken;
        bool afterCr = !reader.head.empty() && reader.head.back() == '\r';
        if (afterCr != (c == '\n')) {
            refuse(reader, HttpBadRequest);
            break;
        }
        reader.head.push_back(c);
        if (c != '\n') continue;
        if (reader.head.size() - reader.lineStart > 2) {
            reader.lineStart = reader.head.size();
        } else if (reader.lineStart == 0) {
            reader.head.clear();  // an empty line before the request line, which a server ignores
        } else {
            reader.progress = HttpHeadComplete;
        }
    }
    return used;
}

HttpRequest parseRequestHead(std::string_view head) {
    std::vector<std::string_view> lines = linesOf(head);
    if (lines.empty()) return refused(HttpBadRequest);
    // method SP request-target SP HTTP-version
    std::string_view requestLine = lines[0];
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t secondSpace = requestLine.find(' ', firstSpace == std::string_view::npos ? 0 : firstSpace + 1);
    if (secondSpace == std::string_view::npos) return refused(HttpBadRequest);
    std::string_view method = requestLine.substr(0, firstSpace);
    std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    Version version;
    if (!isToken(method) || !readVersion(requestLine.substr(secondSpace + 1), version) || version.major == 0) {
        return refused(HttpBadRequest);
    }
    Fields fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!readField(fields, lines[i])) return refused(HttpBadRequest);
    }
    bool hostsRight = atLeast(version, 1, 1) ? fields.hosts == 1 : fields.hosts <= 1;
    if (!hostsRight || fields.origins > 1) return refused(HttpBadRequest);
    if (method != "GET") return refused(HttpMethodNotAllowed);
    HttpRequest request;
    request.target = originForm(target);
    if (request.target.empty()) return refused(HttpBadRequest);
    // Nothing here reads a body, so none may come before the frames.
    bool body = fields.transferEncoding || fields.contentLengths > 1 ||
                (fields.contentLengths == 1 && trimmed(fields.contentLength) != "0");
    if (body) return refused(HttpBadRequest);
    request.path = request.target.substr(0, request.target.find('?'));
    if (fields.origins == 1) request.origin = fields.origin;
    request.host = fields.host;
    if (listHas(fields.upgrade, "websocket", true)) {
        HttpStatus status = checkUpgrade(fields, version);
        if (status != HttpOk) return refused(status);
        request.upgrade = true;
        request.key = fields.key;
        request.offersBinary = listHas(fields.protocol, "binary", false);
    }
    return request;
}

}  // namespace quorvel
