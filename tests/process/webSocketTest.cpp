// Browsers in the room (--websocket), both builds: a browser chats with line
// clients as one of them, the page and the answers of plain HTTP requests,
// the refused upgrades and the faults of frames after joining, each with its
// line, the close handshake, the limits and access lists, wss:// with
// --tls-cert, and the upgrade's deadline. The browser is the tests' own
// WebSocket client (tests/support/webSocketTestClient), written apart from
// the server's codec. The pings of a quiet browser are the seam suite's.

#include "tests/process/serverFixture.h"
#include "tests/support/tlsTestClient.h"
#include "tests/support/webSocketTestClient.h"
#include "tests/support/testCertificates.h"
#include "web/chatPage.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quorvel::testing {
namespace {

// A page whose browsers the tests' server lets in besides its own.
const std::string ListedOrigin = "https://chat.example.org";
const std::string OwnOrigin = "http://127.0.0.20:8080";

std::string patterned(std::size_t size, char first = 'A') {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(first + i % 26));
    return text;
}

class WebSocket : public ServerTest {
public:
    void SetUp() override { startWith({}); }

    void startWith(std::vector<std::string> arguments) {
        server.reset();
        ServerOptions options;
        options.arguments = {"--websocket", std::to_string(WebSocketPort), "--websocket-origin", ListedOrigin};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        startServer(options);
        ASSERT_TRUE(sawLine(browsersLine()));
    }

    virtual std::string browsersLine() const { return "Browsers: http://127.0.0.20:8080/"; }
    virtual bool secure() const { return false; }

    // A browser from sourceAddress, upgraded and reported as a member.
    WebSocketTestClient joinBrowser(const std::string& sourceAddress, const UpgradeRequest& request = {},
                                    int receiveBuffer = 0) {
        std::size_t from = server->lineCount();
        WebSocketTestClient browser(sourceAddress, secure(), WebSocketPort, ServerAddress, receiveBuffer);
        EXPECT_TRUE(browser.connected()) << sourceAddress;
        EXPECT_TRUE(browser.upgrade(request)) << sourceAddress;
        EXPECT_TRUE(sawLine("Client connected: " + sourceAddress, from)) << sourceAddress;
        return browser;
    }

    // Lines from the from-th on that name the address, once every pass
    // before this call has ended.
    std::vector<std::string> linesNaming(const std::string& address, std::size_t from, TestClient& witness) {
        EXPECT_TRUE(syncWithRelay(witness));
        std::vector<std::string> lines = server->lines(), naming;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(address) != std::string::npos) naming.push_back(lines[i]);
        }
        return naming;
    }
};

TEST_F(WebSocket, aBrowserAndLineClientsChatBothWaysAndTheBrowserNeverGetsItsOwnTexts) {
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient a = join("127.0.0.102"), b = join("127.0.0.103");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(page.sendText("hello from the page"));
    EXPECT_EQ(a.receive(19), "hello from the page");
    EXPECT_EQ(b.receive(19), "hello from the page");
    EXPECT_TRUE(sawLine("hello from the page", from));
    ASSERT_TRUE(page.sendBinary("and in binary"));
    EXPECT_EQ(a.receive(13), "and in binary");
    ASSERT_TRUE(a.send("hello from a line\n"));
    // Had the page got its own texts back, they would come first.
    EXPECT_EQ(page.receiveMessage(), "hello from a line\n");
    EXPECT_EQ(b.receive(31), "and in binaryhello from a line\n");
    EXPECT_TRUE(page.onlyBinaryMessages);
    EXPECT_TRUE(page.controls.empty());
}

TEST_F(WebSocket, twoBrowsersChatAndEachTextIsOneBinaryMessage) {
    WebSocketTestClient alice = joinBrowser("127.0.0.101"), bob = joinBrowser("127.0.0.102");
    TestClient line = join("127.0.0.103");
    ASSERT_TRUE(alice.sendText("one"));
    EXPECT_EQ(bob.receiveMessage(), "one");
    EXPECT_EQ(line.receive(3), "one");
    ASSERT_TRUE(bob.sendText("two"));
    ASSERT_TRUE(line.send("three"));
    EXPECT_EQ(alice.receiveMessage(), "two");
    EXPECT_EQ(alice.receiveMessage(), "three");
    EXPECT_EQ(bob.receiveMessage(), "three");
    EXPECT_TRUE(alice.onlyBinaryMessages && bob.onlyBinaryMessages);
}

// What a browser's message comes to: the pieces the pass takes of it, each
// a console line; the line clients get the pieces' bytes, another browser
// each piece as one binary message, and an empty piece reaches no one.
struct PieceCase {
    const char* title;
    unsigned char opcode;
    std::string message;
    std::vector<std::string> pieces;
};

class Pieces : public WebSocket, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(Pieces, ofABrowsersMessageAreShownAndRelayedAsAClientsAre) {
    const PieceCase& c = GetParam();
    WebSocketTestClient sender = joinBrowser("127.0.0.101"), reader = joinBrowser("127.0.0.102");
    TestClient line = join("127.0.0.103");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(sender.sendFrame(c.opcode, c.message));
    std::string relayed;
    for (const std::string& piece : c.pieces) {
        auto shown = server->waitForLine(piece, from);
        ASSERT_TRUE(shown) << "piece of " << piece.size() << " bytes";
        from = *shown + 1;
        relayed += piece;
        if (!piece.empty()) {
            EXPECT_EQ(reader.receiveMessage(), piece);
        }
    }
    EXPECT_EQ(line.receive(relayed.size()), relayed);
    // Nothing more: the line client's text is the reader's next message.
    ASSERT_TRUE(line.send("after"));
    EXPECT_EQ(reader.receiveMessage(), "after");
    EXPECT_EQ(sender.receiveMessage(), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pieces,
    ::testing::Values(
        PieceCase{"ShortText", OpText, "hi there", {"hi there"}},
        PieceCase{"LongTextInPiecesOf512", OpText, patterned(1300),
                  {patterned(1300).substr(0, 512), patterned(1300).substr(512, 512), patterned(1300).substr(1024)}},
        PieceCase{"LongBinaryInPiecesOf512", OpBinary, patterned(1024, 'a'),
                  {patterned(1024, 'a').substr(0, 512), patterned(1024, 'a').substr(512)}},
        PieceCase{"AZeroByteCutsItsPiece", OpBinary, std::string(100, 'a') + '\0' + std::string(411, 'b') +
                                                         std::string(200, 'c'),
                  {std::string(100, 'a'), std::string(200, 'c')}},
        PieceCase{"AZeroByteFirstMakesAnEmptyPiece", OpBinary, std::string(1, '\0') + std::string(600, 'x'),
                  {"", std::string(89, 'x')}}),
    [](const ::testing::TestParamInfo<PieceCase>& c) { return std::string(c.param.title); });

// A message in fragments, with a ping between them: the pong comes at once
// and the message is relayed whole.
TEST_F(WebSocket, fragmentsWithAPingBetweenThemAreOneMessageAndThePingIsAnswered) {
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient line = join("127.0.0.102");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(page.sendFrame(OpText, "hello ", {false}));
    ASSERT_TRUE(page.sendFrame(OpPing, "are you there"));
    std::optional<ServerFrame> pong = page.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, OpPong);
    EXPECT_EQ(pong->payload, "are you there");
    EXPECT_FALSE(pong->masked);
    ASSERT_TRUE(page.sendFrame(OpContinuation, "in ", {false}));
    ASSERT_TRUE(page.sendFrame(OpContinuation, "fragments"));
    EXPECT_EQ(line.receive(18), "hello in fragments");
    EXPECT_TRUE(sawLine("hello in fragments", from));
}

// The subprotocol "binary" is taken when offered, no other, and never an
// extension.
struct ProtocolCase {
    const char* title;
    std::string protocols;
    std::string extraFields;
    std::optional<std::string> answered;
};

class Subprotocol : public WebSocket, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Subprotocol, binaryIsAnsweredWhenOffered) {
    const ProtocolCase& c = GetParam();
    WebSocketTestClient page("127.0.0.101");
    UpgradeRequest request;
    request.protocols = c.protocols;
    request.extraFields = c.extraFields;
    HttpAnswer answer = page.request(request);
    ASSERT_EQ(answer.status, 101);
    EXPECT_EQ(answer.field("Sec-WebSocket-Accept"), page.expectedAccept());
    EXPECT_EQ(answer.field("Sec-WebSocket-Protocol"), c.answered);
    EXPECT_EQ(answer.field("Sec-WebSocket-Extensions"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Subprotocol,
    ::testing::Values(ProtocolCase{"NoneOffered", "", "", std::nullopt},
                      ProtocolCase{"BinaryOffered", "binary", "", "binary"},
                      ProtocolCase{"BinaryAmongOthers", "chat, binary", "", "binary"},
                      ProtocolCase{"OnlyAnother", "chat", "", std::nullopt},
                      ProtocolCase{"CompressionOffered", "binary",
                                   "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
                                   "binary"}),
    [](const ::testing::TestParamInfo<ProtocolCase>& c) { return std::string(c.param.title); });

// A plain HTTP request gets its answer and the connection closes; the page
// is no member and has no line.
struct PageCase {
    const char* title;
    std::string method;
    std::string path;
    int status;
    std::optional<std::string> allow;
};

class Page : public WebSocket, public ::testing::WithParamInterface<PageCase> {};

TEST_P(Page, requestsWithoutAnUpgradeGetTheirAnswerAndAreClosed) {
    const PageCase& c = GetParam();
    TestClient witness = join("127.0.0.102");
    std::size_t from = server->lineCount();
    WebSocketTestClient browser("127.0.0.101");
    UpgradeRequest request;
    request.method = c.method;
    request.path = c.path;
    request.upgrade = false;
    HttpAnswer answer = browser.request(request);
    ASSERT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.field("Allow"), c.allow);
    if (c.status == 200) {
        EXPECT_EQ(answer.field("Content-Type"), std::string(chatPageContentType()));
        EXPECT_EQ(answer.field("Content-Security-Policy"), std::string(chatPageSecurityPolicy()));
        EXPECT_EQ(answer.field("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.field("Cache-Control"), "no-store");
        EXPECT_EQ(answer.body.size(), chatPage().size());
        EXPECT_TRUE(answer.body == chatPage()) << "the page's bytes differ";
    } else {
        EXPECT_EQ(answer.body.rfind(std::to_string(c.status), 0), 0u) << answer.body;
    }
    EXPECT_TRUE(browser.endedByServer());
    EXPECT_EQ(linesNaming("127.0.0.101", from, witness), std::vector<std::string>{});
    EXPECT_EQ(witness.receiveAvailable(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Page,
                         ::testing::Values(PageCase{"ThePage", "GET", "/", 200, std::nullopt},
                                           PageCase{"ThePageWithAQuery", "GET", "/?room=lobby", 200, std::nullopt},
                                           PageCase{"AnotherPath", "GET", "/favicon.ico", 404, std::nullopt},
                                           PageCase{"AnotherMethod", "POST", "/", 405, "GET"}),
                         [](const ::testing::TestParamInfo<PageCase>& c) { return std::string(c.param.title); });

// An answer goes out whole before the connection closes, however slowly
// its reader reads and whatever it sent after its request.
TEST_F(WebSocket, thePageReachesASlowReaderWholeThoughItSentMoreAfterItsRequest) {
    TestClient witness = join("127.0.0.102");
    WebSocketTestClient browser("127.0.0.101", false, WebSocketPort, ServerAddress, 1024);
    UpgradeRequest page;
    page.upgrade = false;
    UpgradeRequest icon = page;
    icon.path = "/favicon.ico";
    std::string more = browser.requestBytes(icon);
    while (more.size() < 64 * 1024) more += more;
    ASSERT_TRUE(browser.sendRaw(browser.requestBytes(page) + more));
    ASSERT_TRUE(syncWithRelay(witness));
    HttpAnswer answer = browser.readAnswer();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), chatPage().size());
    EXPECT_TRUE(browser.endedByServer());
}

// An upgrade the server refuses: its HTTP answer, one line, the connection
// closed, and never a member.
struct RefusalCase {
    const char* title;
    std::function<void(UpgradeRequest&)> change;
    int status;
    std::string field;  // a field the answer must have, and its value
    std::string value;
};

class Refusal : public WebSocket, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, isItsAnswerAndOneLineAndTheBrowserNeverJoins) {
    const RefusalCase& c = GetParam();
    TestClient witness = join("127.0.0.102");
    std::size_t from = server->lineCount();
    WebSocketTestClient browser("127.0.0.101");
    UpgradeRequest request;
    c.change(request);
    HttpAnswer answer = browser.request(request);
    EXPECT_EQ(answer.status, c.status);
    if (!c.field.empty()) {
        EXPECT_EQ(answer.field(c.field), c.value);
    }
    EXPECT_NE(answer.field("Connection").value_or("").find("close"), std::string::npos);
    EXPECT_TRUE(browser.endedByServer());
    EXPECT_TRUE(sawLine("WebSocket handshake failed: 127.0.0.101", from));
    EXPECT_EQ(linesNaming("127.0.0.101", from, witness),
              std::vector<std::string>{"WebSocket handshake failed: 127.0.0.101"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"VersionEight", [](UpgradeRequest& r) { r.version = "8"; }, 426, "Sec-WebSocket-Version", "13"},
        RefusalCase{"NoVersion", [](UpgradeRequest& r) { r.version = ""; }, 400, "", ""},
        RefusalCase{"NoKey", [](UpgradeRequest& r) { r.key = ""; }, 400, "", ""},
        RefusalCase{"KeyNotOf16Bytes", [](UpgradeRequest& r) { r.key = "c2hvcnQ="; }, 400, "", ""},
        RefusalCase{"ForeignOrigin", [](UpgradeRequest& r) { r.origin = "https://evil.example"; }, 403, "", ""},
        RefusalCase{"OriginOfTheRelaysOtherPort", [](UpgradeRequest& r) { r.origin = "http://127.0.0.20:8088"; },
                    403, "", ""},
        RefusalCase{"OwnOriginOverTheOtherScheme", [](UpgradeRequest& r) { r.origin = "https://127.0.0.20:8080"; },
                    403, "", ""},
        RefusalCase{"HeadOver8KiB",
                    [](UpgradeRequest& r) { r.extraFields = "Cookie: " + std::string(8 * 1024, 'c') + "\r\n"; }, 431,
                    "", ""},
        RefusalCase{"UpgradeElsewhere", [](UpgradeRequest& r) { r.path = "/chat"; }, 404, "", ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.title); });

// Whose browsers join: the relay's own page, those of --websocket-origin,
// and a program that sends no Origin.
struct OriginCase {
    const char* title;
    std::optional<std::string> origin;
};

class Origin : public WebSocket, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(Origin, letsTheBrowserJoin) {
    UpgradeRequest request;
    request.origin = GetParam().origin;
    WebSocketTestClient page = joinBrowser("127.0.0.101", request);
    TestClient line = join("127.0.0.102");
    ASSERT_TRUE(page.sendText("let in"));
    EXPECT_EQ(line.receive(6), "let in");
}

INSTANTIATE_TEST_SUITE_P(Cases, Origin,
                         ::testing::Values(OriginCase{"None", std::nullopt}, OriginCase{"TheRelaysOwn", OwnOrigin},
                                           OriginCase{"Listed", ListedOrigin},
                                           OriginCase{"ListedInOtherCase", "HTTPS://Chat.Example.ORG"}),
                         [](const ::testing::TestParamInfo<OriginCase>& c) { return std::string(c.param.title); });

// A member that breaks the protocol: the close code that says why, its
// line, the connection closed, and nothing of its frame relayed.
struct FaultCase {
    const char* title;
    std::function<std::string(const WebSocketTestClient&)> frames;
    std::uint16_t code;
};

class FrameFault : public WebSocket, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FrameFault, closesWithItsCodeAndOneLine) {
    const FaultCase& c = GetParam();
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient line = join("127.0.0.102");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(page.sendRaw(c.frames(page)));
    CloseSeen seen = page.awaitClose();
    EXPECT_TRUE(seen.closeFrame);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_TRUE(seen.endedAfter);
    EXPECT_TRUE(sawLine("WebSocket failed: 127.0.0.101", from));
    EXPECT_EQ(linesNaming("127.0.0.101", from, line), std::vector<std::string>{"WebSocket failed: 127.0.0.101"});
    EXPECT_EQ(line.receiveAvailable(), "");
}

std::string fragments(const WebSocketTestClient& page, std::size_t each, int count) {
    std::string bytes = page.frameBytes(OpBinary, std::string(each, 'f'), {false});
    for (int i = 1; i < count; ++i) bytes += page.frameBytes(OpContinuation, std::string(each, 'f'), {i + 1 == count});
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFault,
    ::testing::Values(
        FaultCase{"Unmasked", [](const auto& p) { return p.frameBytes(OpText, "in the clear", {true, 0, false}); },
                  1002},
        FaultCase{"ReservedBits", [](const auto& p) { return p.frameBytes(OpText, "compressed?", {true, 4}); }, 1002},
        FaultCase{"UnknownOpcode", [](const auto& p) { return p.frameBytes(0x3, "what is this"); }, 1002},
        FaultCase{"UnknownControlOpcode", [](const auto& p) { return p.frameBytes(0xB, ""); }, 1002},
        FaultCase{"TextNotUtf8", [](const auto& p) { return p.frameBytes(OpText, "bad \xff byte"); }, 1007},
        FaultCase{"TextCutInItsLastCharacter", [](const auto& p) { return p.frameBytes(OpText, "caf\xc3"); }, 1007},
        FaultCase{"MessageOver64KiB", [](const auto& p) { return p.frameBytes(OpBinary, std::string(65537, 'm')); },
                  1009},
        FaultCase{"FragmentsOver64KiB", [](const auto& p) { return fragments(p, 16 * 1024 + 1, 4); }, 1009},
        FaultCase{"ControlFrameOf126Bytes", [](const auto& p) { return p.frameBytes(OpPing, std::string(126, 'p')); },
                  1002},
        FaultCase{"FragmentedPing", [](const auto& p) { return p.frameBytes(OpPing, "", {false}); }, 1002},
        FaultCase{"StrayContinuation", [](const auto& p) { return p.frameBytes(OpContinuation, "lost"); }, 1002},
        FaultCase{"NewMessageWithinAFragmentedOne",
                  [](const auto& p) { return p.frameBytes(OpText, "first", {false}) + p.frameBytes(OpText, "second"); },
                  1002},
        FaultCase{"CloseCodeNotToBeSent",
                  [](const auto& p) { return p.frameBytes(OpClose, std::string("\x03\xed", 2)); },
                  1002}),
    [](const ::testing::TestParamInfo<FaultCase>& c) { return std::string(c.param.title); });

// The browser closes: the server's close frame answers it, its connection
// ends, and the browser leaves as a client that closes does.
struct CloseCase {
    const char* title;
    std::optional<std::uint16_t> code;
    std::uint16_t answered;
};

class Close : public WebSocket, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Close, isAnsweredAndTheBrowserHasItsDisconnectLine) {
    const CloseCase& c = GetParam();
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient line = join("127.0.0.102");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(page.sendClose(c.code, "bye"));
    CloseSeen seen = page.awaitClose();
    EXPECT_TRUE(seen.closeFrame);
    EXPECT_EQ(seen.code, c.answered);
    EXPECT_TRUE(seen.endedAfter);
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
    ASSERT_TRUE(line.send("still here"));
    EXPECT_TRUE(sawLine("still here", from));
}

INSTANTIATE_TEST_SUITE_P(Cases, Close,
                         ::testing::Values(CloseCase{"Normal", 1000, 1000}, CloseCase{"GoingAway", 1001, 1001},
                                           CloseCase{"ApplicationCode", 4000, 4000},
                                           CloseCase{"WithoutACode", std::nullopt, 1005}),
                         [](const ::testing::TestParamInfo<CloseCase>& c) { return std::string(c.param.title); });

TEST_F(WebSocket, aBrowserThatResetsLeavesAsAResetAndTheOthersGoOn) {
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient a = join("127.0.0.102"), b = join("127.0.0.103");
    std::size_t from = server->lineCount();
    page.reset();
    EXPECT_TRUE(server->waitFor(isResetEnd("127.0.0.101"), from));
    ASSERT_TRUE(a.send("after the reset"));
    EXPECT_EQ(b.receive(15), "after the reset");
}

// Before its upgrade is done a browser is no member: what it sends (the
// request's fields, frames after a refused request) reaches no one and is
// not shown; a frame that comes with the request it completes is its first.
TEST_F(WebSocket, nothingABrowserSendsBeforeItsUpgradeReachesAnyone) {
    TestClient line = join("127.0.0.102");
    std::size_t from = server->lineCount();
    WebSocketTestClient early("127.0.0.101");
    UpgradeRequest request;
    request.extraFields = "X-Said: a text before the upgrade\r\n";
    const std::string whole = early.requestBytes(request);
    ASSERT_TRUE(early.sendRaw(whole.substr(0, whole.size() - 2)));
    ASSERT_TRUE(syncWithRelay(line));
    EXPECT_EQ(count("Client connected: 127.0.0.101"), 0u);
    ASSERT_TRUE(early.sendRaw("\r\n"));
    HttpAnswer answer = early.readAnswer();
    EXPECT_EQ(answer.status, 101);
    EXPECT_EQ(answer.field("Sec-WebSocket-Accept"), early.expectedAccept());
    EXPECT_TRUE(sawLine("Client connected: 127.0.0.101", from));

    WebSocketTestClient refused("127.0.0.103");
    UpgradeRequest foreign;
    foreign.origin = "https://evil.example";
    ASSERT_TRUE(refused.sendRaw(refused.requestBytes(foreign) + refused.frameBytes(OpText, "from a foreign page")));
    EXPECT_EQ(refused.readAnswer().status, 403);
    EXPECT_TRUE(refused.endedByServer());

    WebSocketTestClient prompt("127.0.0.104");
    ASSERT_TRUE(prompt.sendRaw(prompt.requestBytes({}) + prompt.frameBytes(OpText, "right away")));
    EXPECT_EQ(prompt.readAnswer().status, 101);
    EXPECT_EQ(line.receive(10), "right away");
    EXPECT_EQ(early.receiveMessage(), "right away");
    ASSERT_TRUE(syncWithRelay(line));
    const std::vector<std::string> lines = server->lines();
    for (const char* text : {"a text before the upgrade", "from a foreign page"}) {
        EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }),
                  0)
            << text;
    }
    EXPECT_EQ(line.receiveAvailable(), "");
}

// The limits and access lists are the same for browsers as for line
// clients, and a browser takes a place as one does.
enum class Member { None, Line, Browser, Silent };  // Silent: on the browsers' port, saying nothing

struct AdmissionCase {
    const char* title;
    std::vector<std::string> arguments;
    Member occupant;
    std::string occupantAddress;
    Member newcomer;  // refused with the line
    std::string newcomerAddress;
    std::string line;
};

class Admission : public WebSocket, public ::testing::WithParamInterface<AdmissionCase> {
public:
    void SetUp() override {}
};

TEST_P(Admission, isTheSameForBrowsersAndLineClients) {
    const AdmissionCase& c = GetParam();
    startWith(c.arguments);
    std::optional<WebSocketTestClient> browser;
    std::optional<TestClient> client;
    if (c.occupant == Member::Browser) browser.emplace(joinBrowser(c.occupantAddress));
    if (c.occupant == Member::Line) client.emplace(join(c.occupantAddress));
    if (c.occupant == Member::Silent) client.emplace(c.occupantAddress, ServerAddress, WebSocketPort);
    std::size_t from = server->lineCount();
    TestClient refused(c.newcomerAddress, ServerAddress, c.newcomer == Member::Browser ? WebSocketPort : ServerPort);
    EXPECT_TRUE(refused.endedByServer());
    EXPECT_TRUE(sawLine(c.line + c.newcomerAddress, from));
    EXPECT_EQ(count("Client connected: " + c.newcomerAddress),
              c.occupantAddress == c.newcomerAddress && c.occupant != Member::Silent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        AdmissionCase{"MaxPerAddressBrowserAfterLine", {"--max-per-address", "1"}, Member::Line, "127.0.0.101",
                      Member::Browser, "127.0.0.101", "Client refused, too many from its address: "},
        AdmissionCase{"MaxPerAddressLineAfterBrowser", {"--max-per-address", "1"}, Member::Browser, "127.0.0.101",
                      Member::Line, "127.0.0.101", "Client refused, too many from its address: "},
        AdmissionCase{"MaxClients", {"--max-clients", "1"}, Member::Browser, "127.0.0.102", Member::Browser,
                      "127.0.0.101", "Client refused, too many clients: "},
        AdmissionCase{"Deny", {"--deny", "127.0.0.101"}, Member::None, "", Member::Browser, "127.0.0.101",
                      "Client refused, not allowed: "},
        AdmissionCase{"NotAllowed", {"--allow", "127.0.0.102"}, Member::Browser, "127.0.0.102", Member::Browser,
                      "127.0.0.101", "Client refused, not allowed: "},
        AdmissionCase{"HandshakesBeyondTheBound", {"--max-handshakes", "1"}, Member::Silent, "127.0.0.102",
                      Member::Browser, "127.0.0.101", "Client refused, too many handshakes: "}),
    [](const ::testing::TestParamInfo<AdmissionCase>& c) { return std::string(c.param.title); });

// A browser that stops reading is a reader behind like any other: the
// others get every text, its losses have one line, and what it reads once
// it reads again is whole binary messages of whole texts, in order.
TEST_F(WebSocket, aBrowserThatStopsReadingCostsTheOthersNothingAndGetsWholeMessagesLater) {
    constexpr int Texts = 2500;
    TestClient sender = join("127.0.0.102"), reader = join("127.0.0.103");
    WebSocketTestClient stuck = joinBrowser("127.0.0.101", {}, 4096);
    std::size_t from = server->lineCount();
    auto text = [](int i) {
        std::string number = std::to_string(i);
        return "t" + std::string(6 - number.size(), '0') + number + std::string(505, '.');
    };
    for (int i = 0; i < Texts; ++i) {
        ASSERT_TRUE(sender.send(text(i)));
        ASSERT_EQ(reader.receive(512), text(i)) << "text " << i;
    }
    EXPECT_TRUE(sawLine("Send failed with error: 10035", from));
    int next = 0, read = 0;
    auto readOne = [&]() -> std::string {
        std::optional<ServerFrame> frame = stuck.readFrame();
        if (!frame) return "";
        EXPECT_TRUE(frame->fin && frame->opcode == OpBinary && frame->rsv == 0 && !frame->masked);
        ++read;
        return frame->payload;
    };
    for (; read < 200;) {
        std::string got = readOne();
        ASSERT_EQ(got.size(), 512u) << "message " << read;
        int number = std::stoi(got.substr(1, 6));
        ASSERT_GE(number, next);
        ASSERT_EQ(got, text(number));
        next = number + 1;
    }
    ASSERT_TRUE(sender.send("end"));
    for (std::string got = readOne(); got != "end"; got = readOne()) {
        ASSERT_EQ(got.size(), 512u) << "message " << read;
        int number = std::stoi(got.substr(1, 6));
        ASSERT_GE(number, next);
        ASSERT_EQ(got, text(number));
        next = number + 1;
    }
    EXPECT_LT(read, Texts) << "nothing was dropped";
    EXPECT_EQ(reader.receive(3), "end");
}

// Failed handshakes' lines are bounded as refusals are: a browser that
// keeps being refused gets a line a second, the rest counted.
TEST_F(WebSocket, theLinesOfFailedHandshakesAreBounded) {
    constexpr int Tries = 20;
    std::size_t from = server->lineCount();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < Tries; ++i) {
        WebSocketTestClient refused("127.0.0.101");
        UpgradeRequest request;
        request.origin = "https://evil.example";
        ASSERT_EQ(refused.request(request).status, 403);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::string unshownLine = "WebSocket handshake failures not shown: ";
    auto unshown =
        server->waitFor([&](const std::string& l) { return l.rfind(unshownLine, 0) == 0; }, from);
    ASSERT_TRUE(unshown);
    const std::size_t shown = count("WebSocket handshake failed: 127.0.0.101");
    EXPECT_LE(shown, static_cast<std::size_t>(seconds.count()) + 2);
    long counted = 0;
    for (const std::string& l : server->lines()) {
        if (l.rfind(unshownLine, 0) == 0) counted += std::stol(l.substr(unshownLine.size()));
    }
    EXPECT_EQ(static_cast<long>(shown) + counted, Tries);
}

// A connection that does not finish its upgrade within 10 s is let go with
// a line, and holds up no one meanwhile.
TEST_F(WebSocket, anUpgradeThatTakesTooLongIsLetGoAndHoldsUpNoOne) {
    std::size_t from = server->lineCount();
    TestClient silent("127.0.0.150", ServerAddress, WebSocketPort);
    WebSocketTestClient slow("127.0.0.151");
    ASSERT_TRUE(slow.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.20:8080\r\n"));
    WebSocketTestClient page = joinBrowser("127.0.0.101");
    TestClient line = join("127.0.0.102");
    ASSERT_TRUE(page.sendText("beside the slow"));
    EXPECT_EQ(line.receive(15), "beside the slow");
    EXPECT_TRUE(sawLine("WebSocket handshake took too long: 127.0.0.150", from));
    EXPECT_TRUE(sawLine("WebSocket handshake took too long: 127.0.0.151", from));
    EXPECT_TRUE(silent.endedByServer());
    EXPECT_TRUE(slow.endedByServer());
    ASSERT_TRUE(line.send("still here"));
    EXPECT_EQ(page.receiveMessage(), "still here");
}

// wss:// with --tls-cert: browsers over TLS, the page over https, the
// relay's own origin an https one.
class SecureWebSocket : public WebSocket {
public:
    void SetUp() override {
        Identity identity = selfSigned("relay-one");
        startWith({"--tls-cert", files.write("cert.pem", identity.certificatePem()), "--tls-key",
                   files.write("key.pem", identity.keyPem())});
    }
    std::string browsersLine() const override { return "Browsers: https://127.0.0.20:8080/"; }
    bool secure() const override { return true; }

    TlsTestClient joinTls(const std::string& sourceAddress) {
        std::size_t from = server->lineCount();
        TlsTestClient client(sourceAddress);
        EXPECT_TRUE(client.handshake()) << sourceAddress;
        EXPECT_TRUE(sawLine("Client connected: " + sourceAddress, from)) << sourceAddress;
        return client;
    }

    TempFolder files;
};

TEST_F(SecureWebSocket, browsersOverTlsChatWithTlsClients) {
    UpgradeRequest own;
    own.origin = "https://127.0.0.20:8080";
    WebSocketTestClient page = joinBrowser("127.0.0.101", own);
    TlsTestClient line = joinTls("127.0.0.102");
    ASSERT_TRUE(page.sendText("hello over wss"));
    EXPECT_EQ(line.receive(14), "hello over wss");
    ASSERT_TRUE(line.send("and back over tls"));
    EXPECT_EQ(page.receiveMessage(), "and back over tls");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(page.sendClose(1000));
    CloseSeen seen = page.awaitClose();
    EXPECT_TRUE(seen.closeFrame && seen.code == 1000 && seen.endedAfter);
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
}

TEST_F(SecureWebSocket, thePageComesOverHttpsAndAnHttpOriginIsForeign) {
    WebSocketTestClient browser("127.0.0.101", true);
    UpgradeRequest page;
    page.upgrade = false;
    HttpAnswer answer = browser.request(page);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == chatPage());
    std::size_t from = server->lineCount();
    WebSocketTestClient refused("127.0.0.103", true);
    UpgradeRequest plainOrigin;
    plainOrigin.origin = OwnOrigin;
    EXPECT_EQ(refused.request(plainOrigin).status, 403);
    EXPECT_TRUE(sawLine("WebSocket handshake failed: 127.0.0.103", from));
}

TEST_F(SecureWebSocket, aPlainRequestOnTheTlsPortIsAFailedTlsHandshake) {
    std::size_t from = server->lineCount();
    WebSocketTestClient plain("127.0.0.104");
    UpgradeRequest request;
    ASSERT_TRUE(plain.sendRaw(plain.requestBytes(request)));
    EXPECT_TRUE(plain.endedByServer());
    EXPECT_TRUE(sawLine("TLS handshake failed: 127.0.0.104", from));
    EXPECT_EQ(count("Client connected: 127.0.0.104"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
