// TLS for the clients (--tls-cert, --tls-key), both builds: clients that
// speak TLS chat as plain ones do; one that does not, or stays silent, holds
// up no one and gets one line; the handshake has a deadline; SIGHUP reads the
// certificate again, or under Wine (quorvel.exe, where Windows has no SIGHUP)
// a change of the files does.

#include "tests/process/serverFixture.h"
#include "tests/support/handshakeFlood.h"
#include "tests/support/tlsTestClient.h"
#include "tests/support/testCertificates.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace quorvel::testing {
namespace {

class Tls : public ServerTest {
public:
    void SetUp() override {
        writeCredentials("relay-one");
        ServerOptions options;
        options.arguments = {"--tls-cert", certificateFile, "--tls-key", keyFile};
        startServer(options);
    }

    void writeCredentials(const std::string& commonName) {
        Identity identity = selfSigned(commonName);
        certificateFile = files.write("cert.pem", identity.certificatePem());
        keyFile = files.write("key.pem", identity.keyPem());
    }

    // A TLS client from sourceAddress, handshaken and reported.
    TlsTestClient joinTls(const std::string& sourceAddress, int receiveBuffer = 0) {
        std::size_t from = server->lineCount();
        TlsTestClient client(sourceAddress, ServerAddress, ServerPort, receiveBuffer);
        EXPECT_TRUE(client.handshake()) << sourceAddress;
        EXPECT_TRUE(server->waitForLine("Client connected: " + sourceAddress, from)) << sourceAddress;
        return client;
    }

    // The server again, with the credentials and these options besides.
    void stopAndStart(std::vector<std::string> arguments) {
        server.reset();
        ServerOptions options;
        options.arguments = {"--tls-cert", certificateFile, "--tls-key", keyFile};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        startServer(options);
    }

    // The files have changed: on Linux the operator says so with SIGHUP;
    // quorvel.exe sees the change itself.
    void askForReload() {
        if (!serverTarget().underWine) {
            EXPECT_EQ(kill(server->pid(), SIGHUP), 0);
        }
    }

    TempFolder files;
    std::string certificateFile, keyFile;
};

TEST_F(Tls, clientsChatAndTheConsoleShowsTheirTexts) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102"), c = joinTls("127.0.0.103");
    std::size_t from = server->lineCount();
    ASSERT_TRUE(a.send("hello over tls"));
    EXPECT_EQ(b.receive(14), "hello over tls");
    EXPECT_EQ(c.receive(14), "hello over tls");
    EXPECT_TRUE(sawLine("hello over tls", from));
    ASSERT_TRUE(c.send("and back"));
    EXPECT_EQ(a.receive(8), "and back");
    EXPECT_EQ(b.receive(8), "and back");
}

TEST_F(Tls, aLongTextArrivesWholeInPiecesOfTheReceiveSize) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    std::string text;
    for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>('A' + i % 26));
    std::size_t from = server->lineCount();
    ASSERT_TRUE(a.send(text));
    EXPECT_EQ(b.receive(text.size()), text);
    // At most 512 bytes a piece, each a console line of its own.
    EXPECT_EQ(server->waitForMatches([](const std::string& line) { return line.size() <= 512 && line[0] >= 'A'; },
                                     6, from),
              6u);
}

// A sender's texts that came together, each a record of its own, are taken
// as a plain receive takes them: up to a piece's worth in one pass, so that
// a relay with long passes is not held to one text a pass for TLS senders.
TEST_F(Tls, textsThatCameTogetherMakeOnePieceAsOverPlainTcp) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    std::vector<std::string> texts;
    std::string all;
    for (int i = 0; i < 8; ++i) {
        texts.push_back("text " + std::to_string(i) + std::string(58, static_cast<char>('a' + i)));
        all += texts.back();
    }
    ASSERT_EQ(all.size(), 512u);
    std::size_t from = server->lineCount();
    ASSERT_TRUE(a.sendRecordsAtOnce(texts));
    EXPECT_EQ(b.receive(all.size()), all);
    EXPECT_TRUE(sawLine(all, from)) << "the texts were not taken as one piece";
}

TEST_F(Tls, aPlainClientOnTheTlsPortIsClosedWithOneLineAndItsBytesReachNoOne) {
    TlsTestClient reader = joinTls("127.0.0.101");
    std::size_t from = server->lineCount();
    TestClient plain("127.0.0.102");
    ASSERT_TRUE(plain.send("hello in the clear\n"));
    EXPECT_TRUE(plain.endedByServer());
    EXPECT_TRUE(sawLine("TLS handshake failed: 127.0.0.102", from));
    EXPECT_EQ(reader.receive(1, 500ms), "") << "the plain client's bytes reached a reader";
    EXPECT_EQ(count("Client connected: 127.0.0.102"), 0u);
    EXPECT_EQ(count("hello in the clear"), 0u);
}

TEST_F(Tls, silentClientsHoldUpNoOneAndTheirHandshakeHasADeadline) {
    std::size_t from = server->lineCount();
    std::vector<TestClient> silent;
    for (int i = 0; i < 5; ++i) silent.emplace_back("127.0.0." + std::to_string(150 + i));
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    ASSERT_TRUE(a.send("beside the silent"));
    EXPECT_EQ(b.receive(17), "beside the silent");
    // Ten seconds after they came, each gets its line and is closed.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(sawLine("TLS handshake took too long: 127.0.0." + std::to_string(150 + i), from));
    }
    for (TestClient& client : silent) EXPECT_TRUE(client.endedByServer());
    ASSERT_TRUE(b.send("still here"));
    EXPECT_EQ(a.receive(10), "still here");
}

// Whether a line is one of those a failed handshake or a refusal makes.
bool isHandshakeOrRefusalLine(const std::string& line) {
    for (const char* prefix : {"TLS handshake failed: ", "TLS handshake took too long: ", "Client refused, "}) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Texts exchanged by a pair, each read before the next is sent, for as long
// as a flood lasts (and at most a bound): how many went through, every one
// whole and in order.
int chatDuring(TlsTestClient& a, TlsTestClient& b, const std::atomic<bool>& flooding) {
    int exchanged = 0;
    for (; flooding && exchanged < 100000; ++exchanged) {
        const std::string text = "chat " + std::to_string(exchanged) + ";";
        TlsTestClient& from = exchanged % 2 == 0 ? a : b;
        TlsTestClient& to = exchanged % 2 == 0 ? b : a;
        EXPECT_TRUE(from.send(text));
        EXPECT_EQ(to.receive(text.size()), text) << "text " << exchanged;
        if (::testing::Test::HasFailure()) break;
    }
    return exchanged;
}

// A flood of connections that send a canned ClientHello and reset, or stay
// silent, beside a chatting pair: every text goes through in order, the
// handshakes' and refusals' lines stay within their bound, and once the
// flood's last handshakes are done a new client joins as ever. Timing and
// memory are the bench's (bench/run.sh's TLS floods).
class TlsFlood : public Tls, public ::testing::WithParamInterface<FloodKind> {};

TEST_P(TlsFlood, holdsUpNoTextAndItsLinesAreBounded) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    const std::size_t from = server->lineCount();
    std::atomic<bool> flooding{true};
    FloodPlan plan{ServerAddress, ServerPort, "127.0.9.", GetParam(), 1000, 3000ms};
    const auto started = std::chrono::steady_clock::now();
    std::thread flood([&] {
        floodHandshakes(plan);
        flooding = false;
    });
    const int exchanged = chatDuring(a, b, flooding);
    flood.join();
    EXPECT_GT(exchanged, 10) << "the pair got almost nothing through";
    // The flood's last handshakes may still be under way, up to
    // --max-handshakes of them, and a newcomer is refused until they are
    // done: it tries again, as a user would, until it is let in.
    std::optional<TlsTestClient> admitted;
    const auto patience = std::chrono::steady_clock::now() + Patience;
    while (!admitted && std::chrono::steady_clock::now() < patience) {
        TlsTestClient newcomer("127.0.0.103");
        if (newcomer.handshake()) admitted.emplace(std::move(newcomer));
        else ::poll(nullptr, 0, 10);
    }
    ASSERT_TRUE(admitted) << "no newcomer let in after the flood";
    ASSERT_TRUE(server->waitForLine("Client connected: 127.0.0.103", from));
    TlsTestClient& after = *admitted;
    ASSERT_TRUE(after.send("after the flood"));
    EXPECT_EQ(a.receive(15), "after the flood");
    // The lines of the flood's handshakes go on while its last ones are done.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<std::string> lines = server->lines();
    const long bounded = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                       isHandshakeOrRefusalLine);
    std::printf("tls flood: %d texts exchanged and %ld bounded lines in %.1f s\n", exchanged, bounded, seconds);
    // Ten a second for the handshakes' lines and ten for the refusals'.
    EXPECT_LE(bounded, 2 * 10 * (static_cast<long>(seconds) + 2)) << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Kinds, TlsFlood, ::testing::Values(FloodKind::HelloThenReset, FloodKind::Silent),
                         [](const ::testing::TestParamInfo<FloodKind>& kind) {
                             return kind.param == FloodKind::Silent ? "Silent" : "HelloThenReset";
                         });

// Handshakes beyond --max-handshakes are refused at once, with the
// refusals' lines, and take nothing of the server's; their places come
// back as the handshakes under way end.
TEST_F(Tls, handshakesBeyondTheBoundAreRefused) {
    stopAndStart({"--max-handshakes", "3"});
    std::vector<TestClient> silent;
    for (int i = 0; i < 3; ++i) silent.emplace_back("127.0.0." + std::to_string(150 + i));
    std::size_t from = server->lineCount();
    TestClient over("127.0.0.160");
    EXPECT_TRUE(over.endedByServer());
    EXPECT_TRUE(sawLine("Client refused, too many handshakes: 127.0.0.160", from));
    silent.front().reset();
    EXPECT_TRUE(sawLine("TLS handshake failed: 127.0.0.150", from));
    TlsTestClient in = joinTls("127.0.0.101");
}

// The server ends a TLS session as TLS asks: its own close_notify answers
// the client's.
TEST_F(Tls, theServerSaysCloseNotifyWhenItEndsASession) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    std::size_t from = server->lineCount();
    a.sayCloseNotify();
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
    EXPECT_TRUE(a.heardCloseNotify());
    ASSERT_TRUE(b.send("still served"));
}

// A client that ends its TCP sending without close_notify: the server ends
// the session itself, and says close_notify before it closes.
TEST_F(Tls, theServerSaysCloseNotifyWhenItEndsASessionTheClientCutShort) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    std::size_t from = server->lineCount();
    a.tcp().finishSending();
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
    EXPECT_TRUE(a.heardCloseNotify());
    ASSERT_TRUE(b.send("still served"));
}

TEST_F(Tls, aCloseNotifyIsAnOrderlyCloseAndAResetAReset) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102"), c = joinTls("127.0.0.103");
    TlsTestClient d = joinTls("127.0.0.104");
    std::size_t from = server->lineCount();
    a.closeNotify();
    EXPECT_TRUE(sawLine("Client disconnected: 127.0.0.101", from));
    b.tcp().reset();
    EXPECT_TRUE(server->waitFor(isResetEnd("127.0.0.102"), from));
    ASSERT_TRUE(c.send("two left"));
    EXPECT_EQ(d.receive(8), "two left");
}

TEST_F(Tls, aReloadReadsTheCertificateAgainAndABadFileKeepsTheOne) {
    TlsTestClient before = joinTls("127.0.0.101");
    EXPECT_EQ(before.serverName(), "relay-one");
    std::size_t from = server->lineCount();
    writeCredentials("relay-two");
    askForReload();
    ASSERT_TRUE(sawLine("TLS certificate reloaded", from));
    TlsTestClient after = joinTls("127.0.0.102");
    EXPECT_EQ(after.serverName(), "relay-two");
    ASSERT_TRUE(before.send("old and new"));
    EXPECT_EQ(after.receive(11), "old and new") << "a client of the old certificate goes on";
    // A key that does not load: the certificate in use stays.
    from = server->lineCount();
    files.write("key.pem", "not a key\n");
    askForReload();
    EXPECT_TRUE(server->waitFor([](const std::string& line) { return line.rfind("TLS certificate not reloaded: ", 0) == 0; },
                                from));
    TlsTestClient third = joinTls("127.0.0.103");
    EXPECT_EQ(third.serverName(), "relay-two");
}

// A FIFO in the certificate's place would hold the relay thread in its read
// until someone wrote to it: it is refused at once, and the room goes on.
TEST_F(Tls, aReloadWithAFifoInTheCertificatesPlaceKeepsTheOneAndTheRoomChatting) {
    TlsTestClient a = joinTls("127.0.0.101"), b = joinTls("127.0.0.102");
    std::size_t from = server->lineCount();
    ASSERT_EQ(std::remove(certificateFile.c_str()), 0);
    ASSERT_EQ(mkfifo(certificateFile.c_str(), 0600), 0);
    askForReload();
    EXPECT_TRUE(sawLine("TLS certificate not reloaded: " + certificateFile + " is not a regular file", from));
    ASSERT_TRUE(a.send("after the fifo"));
    EXPECT_EQ(b.receive(14), "after the fifo");
    ASSERT_TRUE(b.send("and back"));
    EXPECT_EQ(a.receive(8), "and back");
    TlsTestClient c = joinTls("127.0.0.103");
    EXPECT_EQ(c.serverName(), "relay-one");
}

// A thousand TLS clients that never read, beside senders as fast as the
// relay takes their texts: the server's memory stays within what the
// backlogs may hold and what each TLS connection holds at most.
TEST_F(Tls, readersThatNeverReadStayWithinTheMemoryBound) {
    constexpr int Stuck = 1000;
    constexpr long BacklogsKiB = 64 * 1024;
    // A record's buffer, a receive's ciphertext, a chunk's ciphertext and
    // OpenSSL's own state, for each.
    constexpr long PerConnectionKiB = 17 + 17 + 17 + 16;
    constexpr long BesideKiB = 32 * 1024;
    TlsTestClient sender = joinTls("127.0.0.101"), reader = joinTls("127.0.0.102");
    const long baseline = residentKiB(server->pid());
    std::vector<TlsTestClient> stuck;
    for (int i = 0; i < Stuck; ++i) stuck.push_back(joinTls("127.1." + std::to_string(i / 250) + "." +
                                                                std::to_string(1 + i % 250), 4096));
    const std::string text(512, 's');
    long peak = 0;
    for (int round = 0; round < 3000; ++round) {
        ASSERT_TRUE(sender.send(text));
        ASSERT_EQ(reader.receive(text.size()), text) << "round " << round;
        if (round % 64 == 0) peak = std::max(peak, residentKiB(server->pid()));
    }
    if (!SanitizerBuild) {
        EXPECT_LE(peak - baseline, BacklogsKiB + Stuck * PerConnectionKiB + BesideKiB) << "KiB, baseline " << baseline;
    }
    std::printf("tls stuck readers: %d, resident %ld KiB before, %ld KiB at the peak\n", Stuck, baseline, peak);
}

// Credentials that do not load are bad usage, named by the option whose
// file is at fault.
struct CredentialsCase {
    const char* title;
    // The certificate's and the key's texts.
    std::function<std::pair<std::string, std::string>()> texts;
    std::string named;     // what the line begins with, after "quorvel: "
    std::string alsoSaid;  // and what it says after that
};

class TlsOptions : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(TlsOptions, credentialsThatDoNotLoadAreBadUsageNamedByTheirOption) {
    const CredentialsCase& c = GetParam();
    useStandardHost();
    TempFolder files;
    ServerOptions options;
    auto [certificate, key] = c.texts();
    options.arguments = {"--tls-cert", files.write("cert.pem", certificate), "--tls-key",
                         files.write("key.pem", key)};
    ServerProcess server(options);
    EXPECT_EQ(server.exitStatus(), 2);
    const std::string error = server.errorOutput();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(error.rfind("quorvel: " + c.named, 0), 0u) << error;
    EXPECT_NE(error.find(c.alsoSaid), std::string::npos) << error;
    EXPECT_TRUE(server.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsOptions,
    ::testing::Values(
        CredentialsCase{"CertificateNotPem",
                        [] { return std::pair{std::string("not a certificate\n"), selfSigned("x").keyPem()}; },
                        "--tls-cert: ", "no PEM certificate in "},
        CredentialsCase{"KeyNotPem",
                        [] { return std::pair{selfSigned("x").certificatePem(), std::string("not a key\n")}; },
                        "--tls-key: ", "no PEM private key in "},
        CredentialsCase{"KeyOfAnotherType",
                        [] { return std::pair{selfSigned("x").certificatePem(), selfSignedRsa("x").keyPem()}; },
                        "--tls-key: the key in ", "does not match the certificate in "}),
    [](const ::testing::TestParamInfo<CredentialsCase>& c) { return std::string(c.param.title); });

}  // namespace
}  // namespace quorvel::testing
