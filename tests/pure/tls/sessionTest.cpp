// A client's TLS session as the relay drives it: the handshake as bytes
// come, plaintext in pieces, the ways a connection ends or fails, and the
// memory it holds. The client is OpenSSL's, in the test; the two meet
// through their bytes alone.

#include "tests/support/testCertificates.h"
#include "tests/support/tlsPeer.h"
#include "tls/tlsCredentials.h"
#include "tls/tlsSession.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvel::testing {
namespace {

// The relay's pieces.
constexpr std::size_t Piece = 512;

class TlsSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<TempFolder>();
        Identity server = selfSigned("relay.quorvel.test");
        credentials = std::make_unique<TlsCredentials>();
        std::string reason;
        ASSERT_TRUE(loadTlsCredentials(*credentials, folder->write("cert.pem", server.certificatePem()),
                                       folder->write("key.pem", server.keyPem()), reason))
            << reason;
    }
    static void TearDownTestSuite() {
        credentials.reset();
        folder.reset();
    }

    void SetUp() override { ASSERT_TRUE(openTlsSession(server, *credentials)); }

    // Through the handshake with the peer.
    void connect(TlsPeer& peer) {
        exchange(peer, server);
        ASSERT_TRUE(peer.handshakeDone());
        ASSERT_TRUE(handshakeDone(server));
        ASSERT_TRUE(pendingCiphertext(server).empty());
    }

    // Reads until the session has no more without new ciphertext.
    ServerReads readWhatIsHeld(std::size_t most = Piece) {
        ServerReads reads;
        std::string buffer(most, '\0');
        for (;;) {
            reads.last = readPlaintext(server, buffer.data(), most);
            if (reads.last.result != TlsPlaintext) return reads;
            reads.plaintext.append(buffer.data(), reads.last.bytes);
            reads.pieces.push_back(reads.last.bytes);
        }
    }

    TlsRead readOnce(std::size_t most = Piece) {
        std::string buffer(most, '\0');
        return readPlaintext(server, buffer.data(), most);
    }

    static std::unique_ptr<TempFolder> folder;
    static std::unique_ptr<TlsCredentials> credentials;
    TlsSession server;
};

std::unique_ptr<TempFolder> TlsSessionTest::folder;
std::unique_ptr<TlsCredentials> TlsSessionTest::credentials;

std::string textOf(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ' ';
    text.resize(size);
    return text;
}

class TlsVersions : public TlsSessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(TlsVersions, handshakeAndCarryPlaintextBothWays) {
    PeerOptions options;
    options.version = GetParam();
    TlsPeer peer(options);
    EXPECT_FALSE(handshakeDone(server));
    connect(peer);
    EXPECT_EQ(SSL_version(server.ssl), GetParam());

    peer.write("hello from alice\n");
    ServerReads reads = exchange(peer, server);
    EXPECT_EQ(reads.plaintext, "hello from alice\n");
    EXPECT_EQ(reads.last.result, TlsWantsCiphertext);
    EXPECT_TRUE(reads.last.handshakeDone);
    EXPECT_FALSE(plaintextWaiting(server));

    ASSERT_EQ(writePlaintext(server, "hello from bob\n"), TlsWritten);
    deliverToPeer(server, peer);
    EXPECT_EQ(peer.readAll(), "hello from bob\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& testCase) {
                             return testCase.param == TLS1_2_VERSION ? "tls12" : "tls13";
                         });

class OldTlsVersions : public TlsSessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(OldTlsVersions, failTheHandshake) {
    PeerOptions options;
    options.version = GetParam();
    options.securityLevel = 0;  // the level at which OpenSSL still offers them
    TlsPeer peer(options);
    ServerReads reads = exchange(peer, server);
    EXPECT_EQ(reads.last.result, TlsFailed);
    EXPECT_FALSE(reads.last.handshakeDone);
    EXPECT_FALSE(peer.handshakeDone());
    EXPECT_FALSE(server.failure.empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, OldTlsVersions, ::testing::Values(TLS1_VERSION, TLS1_1_VERSION),
                         [](const ::testing::TestParamInfo<int>& testCase) {
                             return testCase.param == TLS1_VERSION ? "tls10" : "tls11";
                         });

// A client's text that arrives with its last handshake message is read in
// the read that completes the handshake: the first text is not held back.
TEST_F(TlsSessionTest, readsPlaintextThatCameWithTheLastHandshakeMessage) {
    PeerOptions options;
    options.version = TLS1_3_VERSION;
    TlsPeer peer(options);
    peer.handshake();
    takeCiphertext(server, peer.takeOutgoing());
    EXPECT_EQ(readOnce().result, TlsWantsCiphertext);
    deliverToPeer(server, peer);
    ASSERT_TRUE(peer.handshake());
    peer.write("first");
    takeCiphertext(server, peer.takeOutgoing());
    EXPECT_FALSE(handshakeDone(server));
    ServerReads reads = readWhatIsHeld();
    EXPECT_EQ(reads.plaintext, "first");
    EXPECT_TRUE(handshakeDone(server));
}

class TlsPieces : public TlsSessionTest, public ::testing::WithParamInterface<std::size_t> {};

// One record (3,000 bytes) or more than one (20,000: records hold 16 KiB).
TEST_P(TlsPieces, arriveWholeInPiecesOfAtMostTheMostAskedFor) {
    TlsPeer peer;
    connect(peer);
    std::string text = textOf(GetParam());
    peer.write(text);
    ServerReads reads = exchange(peer, server, Piece);
    EXPECT_EQ(reads.plaintext, text);
    ASSERT_FALSE(reads.pieces.empty());
    for (std::size_t piece : reads.pieces) EXPECT_LE(piece, Piece);
    EXPECT_GE(reads.pieces.size(), (GetParam() + Piece - 1) / Piece);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TlsPieces, ::testing::Values(3000, 20000));

TEST_F(TlsSessionTest, servesTheRestOfARecordWithoutMoreCiphertext) {
    TlsPeer peer;
    connect(peer);
    std::string text = textOf(3000);
    peer.write(text);
    takeCiphertext(server, peer.takeOutgoing());
    EXPECT_TRUE(plaintextWaiting(server)) << "ciphertext taken in and not yet read";

    std::string buffer(Piece, '\0');
    TlsRead first = readPlaintext(server, buffer.data(), Piece);
    ASSERT_EQ(first.result, TlsPlaintext);
    ASSERT_EQ(first.bytes, Piece);
    EXPECT_TRUE(plaintextWaiting(server)) << "the rest of the record, decrypted";
    EXPECT_GE(tlsHeldBytes(server), TlsRecordBufferBytes);

    ServerReads rest = readWhatIsHeld();
    EXPECT_EQ(std::string(buffer.data(), Piece) + rest.plaintext, text);
    EXPECT_EQ(rest.last.result, TlsWantsCiphertext);
    EXPECT_FALSE(plaintextWaiting(server));
    EXPECT_LE(tlsHeldBytes(server), 2 * TlsKeptBioBytes) << "the record buffer goes back";
}

// Nothing waits for more than it has: each byte takes the handshake as far
// as it goes, and a text is read once its record is whole.
TEST_F(TlsSessionTest, advancesWithEveryByteThatComes) {
    TlsPeer peer;
    for (int round = 0; round < 10 && !(peer.handshakeDone() && handshakeDone(server)); ++round) {
        peer.handshake();
        for (char byte : peer.takeOutgoing()) {
            takeCiphertext(server, std::string_view(&byte, 1));
            TlsRead read = readOnce();
            ASSERT_EQ(read.result, TlsWantsCiphertext) << server.failure;
        }
        std::string toPeer(pendingCiphertext(server));
        consumeCiphertext(server, toPeer.size());
        for (char byte : toPeer) peer.give(std::string_view(&byte, 1));
    }
    ASSERT_TRUE(peer.handshakeDone());
    ASSERT_TRUE(handshakeDone(server));

    peer.write("hello");
    std::string record = peer.takeOutgoing();
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
        takeCiphertext(server, record.substr(i, 1));
        ASSERT_EQ(readOnce().result, TlsWantsCiphertext);
    }
    takeCiphertext(server, record.substr(record.size() - 1));
    EXPECT_EQ(readWhatIsHeld().plaintext, "hello");
}

TEST_F(TlsSessionTest, takesTheClosingNotifyAsAnOrderlyClose) {
    TlsPeer peer;
    connect(peer);
    peer.write("bye\n");
    peer.sayCloseNotify();
    // The text, the close_notify, and bytes after it, which are never read.
    takeCiphertext(server, peer.takeOutgoing() + std::string("\x17\x03\x03\x00\x05" "after", 10));
    ServerReads reads = readWhatIsHeld();
    EXPECT_EQ(reads.plaintext, "bye\n");
    EXPECT_EQ(reads.last.result, TlsPeerClosed);
    EXPECT_TRUE(reads.last.handshakeDone);
    EXPECT_FALSE(plaintextWaiting(server));
    EXPECT_EQ(readOnce().result, TlsPeerClosed);
    endCiphertext(server);
    EXPECT_EQ(readOnce().result, TlsPeerClosed);
}

struct NotTls {
    std::string name;
    std::string bytes;
    TlsReadResult afterBytes;  // before the stream ends
};

void PrintTo(const NotTls& client, std::ostream* out) {
    *out << client.name;
}

class TlsNotSpoken : public TlsSessionTest, public ::testing::WithParamInterface<NotTls> {};

// A client that speaks no TLS fails the handshake: at its first bytes when
// they are enough to tell, else once its stream ends.
TEST_P(TlsNotSpoken, failsTheHandshake) {
    takeCiphertext(server, GetParam().bytes);
    TlsRead read = readOnce();
    EXPECT_EQ(read.result, GetParam().afterBytes);
    endCiphertext(server);
    read = readOnce();
    EXPECT_EQ(read.result, GetParam().afterBytes == TlsFailed ? TlsFailed : TlsCutShort);
    EXPECT_FALSE(read.handshakeDone);
    EXPECT_EQ(readOnce().result, read.result) << "and stays so";
    EXPECT_FALSE(plaintextWaiting(server));
    if (read.result == TlsFailed) {
        EXPECT_FALSE(server.failure.empty());
        EXPECT_EQ(writePlaintext(server, "anything"), TlsWriteFailed);
    }
    EXPECT_EQ(server.ciphertextTaken, GetParam().bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, TlsNotSpoken,
    ::testing::Values(NotTls{"lineOfText", "hello\n", TlsFailed},
                      NotTls{"httpRequest", "GET / HTTP/1.1\r\nHost: relay.quorvel.test\r\n\r\n", TlsFailed},
                      NotTls{"sshBanner", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", TlsFailed},
                      NotTls{"handshakeRecordOfNonsense", std::string("\x16\x03\x01\x00\x08", 5) + "nonsense",
                             TlsFailed},
                      NotTls{"tooShortToTell", "hi\n", TlsWantsCiphertext},
                      NotTls{"nothingAtAll", "", TlsWantsCiphertext}),
    [](const ::testing::TestParamInfo<NotTls>& testCase) { return testCase.param.name; });

TEST_F(TlsSessionTest, endedInTheHandshakeIsCutShortBeforeIt) {
    TlsPeer peer;
    peer.handshake();
    std::string hello = peer.takeOutgoing();
    takeCiphertext(server, hello.substr(0, hello.size() / 2));
    EXPECT_EQ(readOnce().result, TlsWantsCiphertext);
    endCiphertext(server);
    TlsRead read = readOnce();
    EXPECT_EQ(read.result, TlsCutShort);
    EXPECT_FALSE(read.handshakeDone);
}

TEST_F(TlsSessionTest, endedInARecordIsCutShortAfterTheHandshake) {
    TlsPeer peer;
    connect(peer);
    peer.write(textOf(3000));
    std::string record = peer.takeOutgoing();
    takeCiphertext(server, record.substr(0, record.size() - 10));
    EXPECT_EQ(readOnce().result, TlsWantsCiphertext) << "no plaintext of a record not yet whole";
    EXPECT_FALSE(plaintextWaiting(server));
    EXPECT_GE(tlsHeldBytes(server), TlsRecordBufferBytes) << "the part held in the record buffer";
    endCiphertext(server);
    TlsRead read = readOnce();
    EXPECT_EQ(read.result, TlsCutShort);
    EXPECT_TRUE(read.handshakeDone);
}

TEST_F(TlsSessionTest, failsOnARecordThatDoesNotDecrypt) {
    TlsPeer peer;
    connect(peer);
    peer.write("hello");
    std::string record = peer.takeOutgoing();
    record.back() ^= 1;
    takeCiphertext(server, record);
    TlsRead read = readOnce();
    EXPECT_EQ(read.result, TlsFailed);
    EXPECT_TRUE(read.handshakeDone);
    EXPECT_FALSE(server.failure.empty());
    // The alert it says, for the peer.
    deliverToPeer(server, peer);
    peer.readAll();
    EXPECT_NE(SSL_get_shutdown(peer.ssl) & SSL_RECEIVED_SHUTDOWN, 0);
}

TEST_F(TlsSessionTest, writesOnceTheHandshakeHasCompleted) {
    EXPECT_EQ(writePlaintext(server, "too early"), TlsNotYet);
    EXPECT_TRUE(pendingCiphertext(server).empty());
    TlsPeer peer;
    connect(peer);
    std::string burst = textOf(100000);
    ASSERT_EQ(writePlaintext(server, burst), TlsWritten);
    EXPECT_GT(pendingCiphertext(server).size(), burst.size());
    deliverToPeer(server, peer);
    EXPECT_EQ(peer.readAll(), burst);
}

TEST_F(TlsSessionTest, saysCloseNotifyAndWritesNothingAfter) {
    sayCloseNotify(server);
    EXPECT_TRUE(pendingCiphertext(server).empty()) << "before the handshake nothing to close";
    TlsPeer peer;
    connect(peer);
    sayCloseNotify(server);
    deliverToPeer(server, peer);
    peer.readAll();
    EXPECT_TRUE(peer.sawCloseNotify());
    EXPECT_EQ(writePlaintext(server, "after"), TlsWriteFailed);
}

// What waits is counted while it waits, and its storage goes back once it
// has gone, both ways.
TEST_F(TlsSessionTest, holdsWhatWaitsAndLetsItGoOnceDrained) {
    EXPECT_EQ(tlsHeldBytes(server), 0u);
    TlsPeer peer;
    peer.handshake();
    takeCiphertext(server, peer.takeOutgoing());
    readOnce();
    EXPECT_GE(tlsHeldBytes(server), TlsHandshakeBufferBytes) << "a handshake under way";
    connect(peer);
    EXPECT_LE(tlsHeldBytes(server), 2 * TlsKeptBioBytes);
    std::string burst = textOf(100000);

    ASSERT_EQ(writePlaintext(server, burst), TlsWritten);
    while (!pendingCiphertext(server).empty()) {
        EXPECT_GE(tlsHeldBytes(server), pendingCiphertext(server).size());
        std::string_view sent = pendingCiphertext(server).substr(0, 7000);  // a socket taking a little at a time
        peer.give(sent);
        consumeCiphertext(server, sent.size());
    }
    EXPECT_EQ(peer.readAll(), burst);
    EXPECT_LE(tlsHeldBytes(server), 2 * TlsKeptBioBytes);

    peer.write(burst);
    takeCiphertext(server, peer.takeOutgoing());
    EXPECT_GE(tlsHeldBytes(server), burst.size());
    EXPECT_EQ(readWhatIsHeld().plaintext, burst);
    EXPECT_LE(tlsHeldBytes(server), 2 * TlsKeptBioBytes);
}

TEST_F(TlsSessionTest, movedGoesOnWhereItWasAndLeavesNothingBehind) {
    TlsPeer peer;
    connect(peer);
    TlsSession moved(std::move(server));
    EXPECT_FALSE(server.open());
    peer.write("after the move");
    EXPECT_EQ(exchange(peer, moved).plaintext, "after the move");

    EXPECT_EQ(readOnce().result, TlsFailed);
    EXPECT_EQ(writePlaintext(server, "nothing"), TlsWriteFailed);
    EXPECT_TRUE(pendingCiphertext(server).empty());
    EXPECT_FALSE(plaintextWaiting(server));
    EXPECT_EQ(tlsHeldBytes(server), 0u);
    EXPECT_FALSE(handshakeDone(server));
    sayCloseNotify(server);
    consumeCiphertext(server, 10);
    takeCiphertext(server, "nothing");
    EXPECT_EQ(server.ciphertextTaken, 0u);

    server = std::move(moved);
    EXPECT_FALSE(moved.open());
    ASSERT_EQ(writePlaintext(server, "and back"), TlsWritten);
    deliverToPeer(server, peer);
    EXPECT_EQ(peer.readAll(), "and back");
}

}  // namespace
}  // namespace quorvel::testing
