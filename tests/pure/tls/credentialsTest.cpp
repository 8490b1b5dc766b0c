// Loading the server's certificate and key: what loads, why what does not
// load is refused, and reloading while sessions made earlier go on.

#include "tests/support/testCertificates.h"
#include "tests/support/tlsPeer.h"
#include "tls/tlsCredentials.h"
#include "tls/tlsSession.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel::testing {
namespace {

// A server's certificate and key in files of a folder of the test's own.
struct ServerFiles {
    TempFolder folder;
    Identity server = selfSigned("relay.quorvel.test");
    std::string certificate = folder.write("cert.pem", server.certificatePem());
    std::string key = folder.write("key.pem", server.keyPem());
};

// A session made from the credentials, through its handshake with a peer.
struct Connection {
    TlsPeer peer;
    TlsSession server;

    explicit Connection(const TlsCredentials& credentials, const PeerOptions& options = {}) : peer(options) {
        EXPECT_TRUE(openTlsSession(server, credentials));
        exchange(peer, server);
    }
    bool connected() const { return peer.handshakeDone() && handshakeDone(server); }
};

// Plaintext both ways through an established connection.
void expectChat(Connection& connection, const std::string& text) {
    connection.peer.write(text);
    EXPECT_EQ(exchange(connection.peer, connection.server).plaintext, text);
    ASSERT_EQ(writePlaintext(connection.server, text + " back"), TlsWritten);
    deliverToPeer(connection.server, connection.peer);
    EXPECT_EQ(connection.peer.readAll(), text + " back");
}

TEST(TlsCredentials, loadACertificateAndItsKey) {
    ServerFiles files;
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, files.certificate, files.key, reason)) << reason;
    Connection connection(credentials);
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.peer.serverName(), "relay.quorvel.test");
    expectChat(connection, "hello");
}

TEST(TlsCredentials, presentTheWholeChainOfAChainFile) {
    TempFolder folder;
    Identity root = selfSigned("Quorvel Test Root", true);
    Identity intermediate = issuedBy(root, "Quorvel Test Intermediate", true);
    Identity server = issuedBy(intermediate, "relay.quorvel.test");
    std::string chain = folder.write("chain.pem", server.certificatePem() + intermediate.certificatePem());
    std::string key = folder.write("key.pem", server.keyPem());
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, chain, key, reason)) << reason;

    // A client that trusts only the root verifies the server through the
    // intermediate the server sent.
    PeerOptions trustingTheRoot;
    trustingTheRoot.trustedPem = root.certificatePem();
    Connection connection(credentials, trustingTheRoot);
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(SSL_get_verify_result(connection.peer.ssl), X509_V_OK);
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(connection.peer.ssl)), 2);

    // Without the intermediate the same client refuses it.
    std::string alone = folder.write("alone.pem", server.certificatePem());
    ASSERT_TRUE(loadTlsCredentials(credentials, alone, key, reason)) << reason;
    Connection refused(credentials, trustingTheRoot);
    EXPECT_FALSE(refused.connected());
}

TEST(TlsCredentials, loadAnRsaCertificateAndItsKey) {
    TempFolder folder;
    Identity server = selfSignedRsa("relay.quorvel.test");
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, folder.write("cert.pem", server.certificatePem()),
                                   folder.write("key.pem", server.keyPem()), reason))
        << reason;
    Connection connection(credentials);
    ASSERT_TRUE(connection.connected());
    expectChat(connection, "over rsa");
}

TEST(TlsCredentials, takeOneFileHoldingBothTheCertificateAndTheKey) {
    TempFolder folder;
    Identity server = selfSigned("relay.quorvel.test");
    std::string both = folder.write("both.pem", server.keyPem() + server.certificatePem());
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, both, both, reason)) << reason;
    EXPECT_TRUE(Connection(credentials).connected());
}

struct BadFiles {
    std::string name;
    // Files in the folder, the paths of the certificate and the key to load.
    std::function<std::pair<std::string, std::string>(const TempFolder&, const ServerFiles&)> files;
    std::string reason;  // in the reason, with {cert} and {key} for their paths
    TlsFile faultyFile;  // the file the reason is about
};

// A FIFO in the folder: read as a file, it would wait for a writer.
std::string fifoIn(const TempFolder& folder) {
    std::string path = folder.path + "/fifo.pem";
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    return path;
}

void PrintTo(const BadFiles& files, std::ostream* out) {
    *out << files.name;
}

class TlsCredentialsRefused : public ::testing::TestWithParam<BadFiles> {};

std::string withPaths(std::string text, const std::string& certificate, const std::string& key) {
    for (auto [mark, path] : {std::pair{std::string("{cert}"), certificate}, std::pair{std::string("{key}"), key}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), path);
        }
    }
    return text;
}

// Refused with a reason of one line, and the credentials loaded before stay
// as they were: a bad reload keeps the old ones.
TEST_P(TlsCredentialsRefused, withAReasonAndKeepWhatWasLoaded) {
    ServerFiles good;
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, good.certificate, good.key, reason)) << reason;
    ssl_ctx_st* before = credentials.context;

    TempFolder folder;
    auto [certificate, key] = GetParam().files(folder, good);
    reason.clear();
    TlsFile faultyFile = GetParam().faultyFile == TlsFile::Key ? TlsFile::Certificate : TlsFile::Key;
    EXPECT_FALSE(loadTlsCredentials(credentials, certificate, key, reason, faultyFile));
    EXPECT_EQ(reason, withPaths(GetParam().reason, certificate, key));
    EXPECT_EQ(faultyFile, GetParam().faultyFile);
    EXPECT_EQ(credentials.context, before);
    Connection connection(credentials);
    EXPECT_TRUE(connection.connected());
    EXPECT_EQ(connection.peer.serverName(), "relay.quorvel.test");
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsCredentialsRefused,
    ::testing::Values(
        BadFiles{"missingCertificate",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{f.path + "/none.pem", g.key}; },
                 "cannot read {cert}: No such file or directory", TlsFile::Certificate},
        BadFiles{"missingKey",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{g.certificate, f.path + "/none.pem"}; },
                 "cannot read {key}: No such file or directory", TlsFile::Key},
        BadFiles{"certificateIsAFolder",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{f.path, g.key}; },
                 "cannot read {cert}: Is a directory", TlsFile::Certificate},
        BadFiles{"emptyCertificate",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{f.write("c.pem", ""), g.key}; },
                 "no PEM certificate in {cert}", TlsFile::Certificate},
        BadFiles{"certificateNotPem",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{f.write("c.pem", "not a certificate\n"), g.key};
                 },
                 "no PEM certificate in {cert}", TlsFile::Certificate},
        BadFiles{"keyGivenAsCertificate",
                 [](const TempFolder&, const ServerFiles& g) { return std::pair{g.key, g.key}; },
                 "no PEM certificate in {cert}", TlsFile::Certificate},
        BadFiles{"certificateGivenAsKey",
                 [](const TempFolder&, const ServerFiles& g) { return std::pair{g.certificate, g.certificate}; },
                 "no PEM private key in {key}", TlsFile::Key},
        BadFiles{"keyNotPem",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{g.certificate, f.write("k.pem", "not a key\n")};
                 },
                 "no PEM private key in {key}", TlsFile::Key},
        BadFiles{"keyOfAnotherCertificate",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{g.certificate, f.write("k.pem", selfSigned("other.quorvel.test").keyPem())};
                 },
                 "the key in {key} does not match the certificate in {cert}", TlsFile::Key},
        BadFiles{"encryptedKey",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{g.certificate, f.write("k.pem", g.server.encryptedKeyPem("secret"))};
                 },
                 "the key in {key} is encrypted; the server needs it without a passphrase", TlsFile::Key},
        // A key of another type than the certificate's is as much a mismatch.
        BadFiles{"rsaKeyOfAnEcCertificate",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{g.certificate, f.write("k.pem", selfSignedRsa("relay.quorvel.test").keyPem())};
                 },
                 "the key in {key} does not match the certificate in {cert}", TlsFile::Key},
        BadFiles{"ecKeyOfAnRsaCertificate",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{f.write("c.pem", selfSignedRsa("relay.quorvel.test").certificatePem()), g.key};
                 },
                 "the key in {key} does not match the certificate in {cert}", TlsFile::Key},
        // What is not a regular file is refused at once, never waited on.
        BadFiles{"certificateIsAFifo",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{fifoIn(f), g.key}; },
                 "{cert} is not a regular file", TlsFile::Certificate},
        BadFiles{"keyIsAFifo",
                 [](const TempFolder& f, const ServerFiles& g) { return std::pair{g.certificate, fifoIn(f)}; },
                 "{key} is not a regular file", TlsFile::Key},
        BadFiles{"keyIsADevice",
                 [](const TempFolder&, const ServerFiles& g) { return std::pair{g.certificate, std::string("/dev/zero")}; },
                 "{key} is not a regular file", TlsFile::Key},
        BadFiles{"certificatePastTheBound",
                 [](const TempFolder& f, const ServerFiles& g) {
                     return std::pair{f.write("c.pem", g.server.certificatePem() + std::string(MostTlsFileBytes, '\n')),
                                      g.key};
                 },
                 "{cert} is larger than 1 MiB", TlsFile::Certificate}),
    [](const ::testing::TestParamInfo<BadFiles>& testCase) { return testCase.param.name; });

TEST(TlsCredentials, reloadedServeNewSessionsWhileEarlierOnesGoOn) {
    TempFolder folder;
    Identity first = selfSigned("first.quorvel.test");
    Identity second = selfSigned("second.quorvel.test");
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, folder.write("c1.pem", first.certificatePem()),
                                   folder.write("k1.pem", first.keyPem()), reason))
        << reason;
    Connection earlier(credentials);
    ASSERT_TRUE(earlier.connected());

    // Written over the same files, as an operator renews them.
    std::string certificate = folder.write("cert.pem", second.certificatePem());
    std::string key = folder.write("key.pem", second.keyPem());
    ASSERT_TRUE(loadTlsCredentials(credentials, certificate, key, reason)) << reason;
    Connection later(credentials);
    ASSERT_TRUE(later.connected());
    EXPECT_EQ(later.peer.serverName(), "second.quorvel.test");
    expectChat(earlier, "still here");

    // A bad reload keeps the second.
    folder.write("key.pem", "");
    EXPECT_FALSE(loadTlsCredentials(credentials, certificate, key, reason));
    Connection afterBadReload(credentials);
    EXPECT_EQ(afterBadReload.peer.serverName(), "second.quorvel.test");

    // Sessions hold the context they were made from, even once the
    // credentials have gone.
    credentials = TlsCredentials();
    expectChat(earlier, "first, after all");
    expectChat(later, "second, after all");
}

TEST(TlsCredentials, movedFromOwnNothingAndNoneMakeNoSession) {
    ServerFiles files;
    TlsCredentials credentials;
    std::string reason;
    ASSERT_TRUE(loadTlsCredentials(credentials, files.certificate, files.key, reason)) << reason;
    TlsCredentials moved(std::move(credentials));
    EXPECT_FALSE(credentials.loaded());
    EXPECT_TRUE(moved.loaded());
    TlsSession session;
    EXPECT_FALSE(openTlsSession(session, credentials));
    EXPECT_FALSE(session.open());
    EXPECT_TRUE(openTlsSession(session, moved));
}

}  // namespace
}  // namespace quorvel::testing
