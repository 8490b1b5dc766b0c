// The opening handshake: the request's head read as it comes and bounded,
// what a server must make of it, and the answers it sends.

#include "websocket/openingHandshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

// RFC 6455 section 1.3's key and the accept it gives.
constexpr const char* RfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* RfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A browser's upgrade request, as Firefox sends it, with `extra` field lines
// (each ending in CR LF) before the empty line; fields named in `without`
// left out.
std::string upgradeRequest(const std::string& extra = "", const std::vector<std::string>& without = {}) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Host", "relay.quorvel.test:8089"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"},
        {"Sec-WebSocket-Version", "13"},
        {"Origin", "http://relay.quorvel.test:8089"},
        {"Sec-WebSocket-Protocol", "binary"},
        {"Sec-WebSocket-Extensions", "permessage-deflate"},
        {"Sec-WebSocket-Key", RfcKey},
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
    };
    std::string head = "GET /room HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) {
        if (std::find(without.begin(), without.end(), name) == without.end()) head += name + ": " + value + "\r\n";
    }
    return head + extra + "\r\n";
}

HttpHeadReader readWhole(std::string_view bytes) {
    HttpHeadReader reader;
    takeRequestBytes(reader, bytes);
    return reader;
}

TEST(HttpHead, isCompleteAtItsEmptyLineHoweverItIsSplit) {
    const std::string request = upgradeRequest();
    const std::string stream = request + "\x81\x85 after the head";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, request.size()}) {
        HttpHeadReader reader;
        std::string_view rest = stream;
        std::size_t used = 0;
        while (reader.progress == HttpHeadWaiting && !rest.empty()) {
            std::size_t taken = takeRequestBytes(reader, rest.substr(0, chunk));
            used += taken;
            rest.remove_prefix(taken);
        }
        ASSERT_EQ(reader.progress, HttpHeadComplete) << chunk;
        EXPECT_EQ(reader.head, request);
        EXPECT_EQ(used, request.size()) << "the bytes after the head are the caller's";
        EXPECT_EQ(takeRequestBytes(reader, rest), 0u);
    }
}

TEST(HttpHead, ignoresEmptyLinesBeforeTheRequestLine) {
    HttpHeadReader reader = readWhole("\r\n\r\n" + upgradeRequest());
    ASSERT_EQ(reader.progress, HttpHeadComplete);
    EXPECT_EQ(reader.head, upgradeRequest());
}

TEST(HttpHead, isRefusedPastItsLimitOrWithLineEndsThatAreNotCrLf) {
    auto padded = [](std::size_t size) {
        std::string head = upgradeRequest("X-Padding: ");
        std::string end = "\r\n\r\n";
        head.resize(head.size() - 2);  // reopen the padding's line
        head.append(size - head.size() - end.size(), 'p');
        return head + end;
    };
    struct Case {
        const char* what;
        std::string bytes;
        HttpHeadProgress progress;
        HttpStatus refusal;
    };
    const std::vector<Case> cases = {
        {"a head of exactly the limit", padded(HttpHeadLimit), HttpHeadComplete, HttpOk},
        {"a head one byte over", padded(HttpHeadLimit + 1), HttpHeadRefused, HttpFieldsTooLarge},
        {"a request line longer than the limit", "GET /" + std::string(HttpHeadLimit, 'a'), HttpHeadRefused,
         HttpBadRequest},
        {"a line ended by LF alone", "GET / HTTP/1.1\nHost: a\n\n", HttpHeadRefused, HttpBadRequest},
        {"a CR within a line", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", HttpHeadRefused, HttpBadRequest},
        {"a head not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", HttpHeadWaiting, HttpOk},
    };
    for (const Case& c : cases) {
        HttpHeadReader reader = readWhole(c.bytes);
        EXPECT_EQ(reader.progress, c.progress) << c.what;
        EXPECT_EQ(reader.refusal, c.refusal) << c.what;
        EXPECT_LE(reader.head.size(), HttpHeadLimit) << c.what;
    }
}

TEST(OpeningHandshake, theAcceptOfTheRfcsExample) { EXPECT_EQ(webSocketAccept(RfcKey), RfcAccept); }

TEST(OpeningHandshake, requestsAreReadAsAServerMust) {
    struct Case {
        const char* what;
        std::string head;
        HttpStatus refusal = HttpOk;
        bool upgrade = false;
        std::string target = "/room";
        bool binary = false;
    };
    auto head = [](const std::string& requestLine, const std::string& fields) {
        return requestLine + "\r\n" + fields + "\r\n";
    };
    const std::string rfcExample = head("GET /chat HTTP/1.1",
                                           "Host: server.example.com\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                           "Origin: http://example.com\r\nSec-WebSocket-Protocol: chat, superchat\r\n"
                                           "Sec-WebSocket-Version: 13\r\n");
    const std::vector<Case> cases = {
        {"RFC 6455's example", rfcExample, HttpOk, true, "/chat", false},
        {"Firefox's upgrade", upgradeRequest(), HttpOk, true, "/room", true},
        {"binary among other subprotocols, over two fields",
         upgradeRequest("Sec-WebSocket-Protocol: chat\r\n", {}), HttpOk, true, "/room", true},
        {"no subprotocol offered", upgradeRequest("", {"Sec-WebSocket-Protocol"}), HttpOk, true},
        {"field names and tokens in any case, OWS around values",
         head("GET /room HTTP/1.1", "hOST:relay\r\nupgrade:  WebSocket \r\nCONNECTION:\tupgrade\r\n"
                                       "sec-websocket-key: " + std::string(RfcKey) + "\r\n"
                                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: Binary\r\n"),
         HttpOk, true},
        {"Connection over two fields, with empty elements",
         upgradeRequest("Connection: keep-alive\r\nConnection: , ,upgrade\r\n", {"Connection"}), HttpOk, true,
         "/room", true},
        {"a later HTTP version", head("GET /room HTTP/1.2", "Host: relay\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Key: " + std::string(RfcKey) +
                                         "\r\nSec-WebSocket-Version: 13\r\n"),
         HttpOk, true},
        {"a plain GET", head("GET /room HTTP/1.1", "Host: relay\r\n"), HttpOk, false},
        {"a plain GET with a query", head("GET /room?x=1 HTTP/1.1", "Host: relay\r\n"), HttpOk, false,
         "/room?x=1"},
        {"the absolute form", head("GET http://relay:8089/room HTTP/1.1", "Host: relay\r\n"), HttpOk, false},
        {"the absolute form without a path", head("GET http://relay?x HTTP/1.1", "Host: relay\r\n"), HttpOk,
         false, "/?x"},
        {"HTTP/1.0 without Host", head("GET /room HTTP/1.0", ""), HttpOk, false},
        {"upgrade listed but not websocket", upgradeRequest("Upgrade: h2c\r\n", {"Upgrade"}), HttpOk, false},
        {"a body of none", head("GET /room HTTP/1.1", "Host: relay\r\nContent-Length: 0\r\n"), HttpOk, false},

        {"POST", head("POST /room HTTP/1.1", "Host: relay\r\n"), HttpMethodNotAllowed},
        {"HEAD", head("HEAD /room HTTP/1.1", "Host: relay\r\n"), HttpMethodNotAllowed},
        {"no method", head(" /room HTTP/1.1", "Host: relay\r\n"), HttpBadRequest},
        {"a method in lower case", head("get /room HTTP/1.1", "Host: relay\r\n"), HttpMethodNotAllowed},
        {"no key", upgradeRequest("", {"Sec-WebSocket-Key"}), HttpBadRequest},
        {"a key of 15 bytes", upgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n", {"Sec-WebSocket-Key"}),
         HttpBadRequest},
        {"a key of 17 bytes",
         upgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n", {"Sec-WebSocket-Key"}), HttpBadRequest},
        {"a key not base64",
         upgradeRequest("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!=\r\n", {"Sec-WebSocket-Key"}), HttpBadRequest},
        {"two keys", upgradeRequest("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), HttpBadRequest},
        {"version 8", upgradeRequest("Sec-WebSocket-Version: 8\r\n", {"Sec-WebSocket-Version"}),
         HttpUpgradeRequired},
        {"no version", upgradeRequest("", {"Sec-WebSocket-Version"}), HttpBadRequest},
        {"Upgrade without Connection: Upgrade", upgradeRequest("", {"Connection"}), HttpBadRequest},
        {"an upgrade over HTTP/1.0", "GET /room HTTP/1.0" + upgradeRequest().substr(18), HttpBadRequest},
        {"no Host", upgradeRequest("", {"Host"}), HttpBadRequest},
        {"two Hosts", upgradeRequest("Host: other\r\n"), HttpBadRequest},
        {"two Origins", upgradeRequest("Origin: http://other\r\n"), HttpBadRequest},
        {"two spaces in the request line", head("GET  /room HTTP/1.1", "Host: relay\r\n"), HttpBadRequest},
        {"a fourth part in the request line", head("GET /room HTTP/1.1 x", "Host: relay\r\n"), HttpBadRequest},
        {"a version not HTTP's", head("GET /room HTTP/1.1x", "Host: relay\r\n"), HttpBadRequest},
        {"HTTP/0.9", head("GET /room HTTP/0.9", "Host: relay\r\n"), HttpBadRequest},
        {"an absolute form without its authority", head("GET http:///room HTTP/1.1", "Host: relay\r\n"),
         HttpBadRequest},
        {"the asterisk form", head("GET * HTTP/1.1", "Host: relay\r\n"), HttpBadRequest},
        {"a target without its slash", head("GET room HTTP/1.1", "Host: relay\r\n"), HttpBadRequest},
        {"a fragment in the target", head("GET /room#x HTTP/1.1", "Host: relay\r\n"), HttpBadRequest},
        {"a space before a field's colon", head("GET /room HTTP/1.1", "Host: relay\r\nX-A : b\r\n"), HttpBadRequest},
        {"a folded field", head("GET /room HTTP/1.1", "Host: relay\r\nX-A: a\r\n b: c\r\n"), HttpBadRequest},
        {"a control byte in a value", head("GET /room HTTP/1.1", std::string("Host: re\x01lay\r\n")),
         HttpBadRequest},
        {"a field without a colon", head("GET /room HTTP/1.1", "Host: relay\r\nX-A\r\n"), HttpBadRequest},
        {"a body", head("GET /room HTTP/1.1", "Host: relay\r\nContent-Length: 5\r\n"), HttpBadRequest},
        {"a chunked body", head("GET /room HTTP/1.1", "Host: relay\r\nTransfer-Encoding: chunked\r\n"),
         HttpBadRequest},
    };
    for (const Case& c : cases) {
        HttpHeadReader reader = readWhole(c.head);
        ASSERT_EQ(reader.progress, HttpHeadComplete) << c.what;
        HttpRequest request = parseRequestHead(reader.head);
        EXPECT_EQ(request.refusal, c.refusal) << c.what;
        if (c.refusal != HttpOk) continue;
        EXPECT_EQ(request.upgrade, c.upgrade) << c.what;
        EXPECT_EQ(request.target, c.target) << c.what;
        EXPECT_EQ(request.path, c.target.substr(0, c.target.find('?'))) << c.what;
        EXPECT_EQ(request.offersBinary, c.binary) << c.what;
        if (c.upgrade) {
            EXPECT_EQ(request.key, RfcKey) << c.what;
        }
    }
}

TEST(OpeningHandshake, theOriginIsGivenAsSentOrAsAbsent) {
    HttpRequest with = parseRequestHead(upgradeRequest());
    ASSERT_TRUE(with.origin.has_value());
    EXPECT_EQ(*with.origin, "http://relay.quorvel.test:8089");
    EXPECT_FALSE(parseRequestHead(upgradeRequest("", {"Origin"})).origin.has_value());
}

// An answer split into its status line, its fields and its body.
struct Answer {
    std::string statusLine;
    std::map<std::string, std::string> fields;
    std::string body;
};

Answer parsed(const std::string& answer) {
    Answer out;
    std::size_t end = answer.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    out.body = answer.substr(end + 4);
    std::string head = answer.substr(0, end + 2);
    std::size_t lineEnd = head.find("\r\n");
    out.statusLine = head.substr(0, lineEnd);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        std::size_t next = head.find("\r\n", at);
        std::string line = head.substr(at, next - at);
        std::size_t colon = line.find(": ");
        EXPECT_EQ(out.fields.count(line.substr(0, colon)), 0u) << line;
        out.fields[line.substr(0, colon)] = line.substr(colon + 2);
        at = next + 2;
    }
    return out;
}

TEST(OpeningHandshake, switchingProtocolsCarriesTheAcceptAndTheSubprotocolWhenTaken) {
    const std::string plain = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " + RfcAccept + "\r\n";
    EXPECT_EQ(switchingProtocolsAnswer(RfcKey, false), plain + "\r\n");
    EXPECT_EQ(switchingProtocolsAnswer(RfcKey, true), plain + "Sec-WebSocket-Protocol: binary\r\n\r\n");
}

TEST(OpeningHandshake, refusalsCloseAndSayWhatTheClientMayDoInstead) {
    struct Case {
        HttpStatus status;
        const char* statusLine;
        std::map<std::string, std::string> extra;
    };
    const std::vector<Case> cases = {
        {HttpBadRequest, "HTTP/1.1 400 Bad Request", {}},
        {HttpForbidden, "HTTP/1.1 403 Forbidden", {}},
        {HttpNotFound, "HTTP/1.1 404 Not Found", {}},
        {HttpMethodNotAllowed, "HTTP/1.1 405 Method Not Allowed", {{"Allow", "GET"}}},
        {HttpUpgradeRequired, "HTTP/1.1 426 Upgrade Required",
         {{"Sec-WebSocket-Version", "13"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade, close"}}},
        {HttpFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large", {}},
    };
    for (const Case& c : cases) {
        Answer answer = parsed(refusalAnswer(c.status));
        EXPECT_EQ(answer.statusLine, c.statusLine);
        std::map<std::string, std::string> expected = {
            {"Connection", "close"},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Content-Length", std::to_string(answer.body.size())},
            {"X-Content-Type-Options", "nosniff"},
        };
        for (const auto& [name, value] : c.extra) expected[name] = value;
        EXPECT_EQ(answer.fields, expected) << c.statusLine;
        EXPECT_EQ(answer.body, std::string(c.statusLine).substr(9) + "\n");
    }
}

TEST(OpeningHandshake, aPageIsNeverCachedNorSniffedAndCarriesThePolicyGiven) {
    const std::string html = "<!doctype html><title>Quorvel</title>";
    Answer answer = parsed(pageAnswer({html, "text/html; charset=utf-8", "default-src 'self'"}));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    const std::map<std::string, std::string> expected = {
        {"Connection", "close"},
        {"Cache-Control", "no-store"},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Length", std::to_string(html.size())},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "default-src 'self'"},
    };
    EXPECT_EQ(answer.fields, expected);
    EXPECT_EQ(answer.body, html);
    EXPECT_EQ(parsed(pageAnswer({html, "text/html", ""})).fields.count("Content-Security-Policy"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
