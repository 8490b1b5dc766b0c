#pragma once
// A TLS client for the end-to-end tests: OpenSSL's client over a real TCP
// connection to the server, from a source address of the test's choosing.

#include "tests/support/testClient.h"

#include <openssl/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

class TlsTestClient {
public:
    explicit TlsTestClient(const std::string& sourceAddress, const std::string& serverAddress = ServerAddress,
                           std::uint16_t port = ServerPort, int receiveBuffer = 0);
    ~TlsTestClient();
    TlsTestClient(TlsTestClient&& other) noexcept;
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    // Until the handshake has completed (true), failed, or patience ran out.
    bool handshake(std::chrono::milliseconds patience = 20s);
    // The common name of the certificate the server presented.
    std::string serverName() const;

    bool send(std::string_view plaintext);
    // Each text a record of its own, all of them in one TCP segment, as a
    // sender's texts come when the relay is behind.
    bool sendRecordsAtOnce(const std::vector<std::string>& texts);
    // Until count bytes of plaintext have come, the connection ends or
    // patience runs out.
    std::string receive(std::size_t count, std::chrono::milliseconds patience = 20s);
    // What one read gives, at most most bytes of plaintext: their count, 0
    // once the session or the connection has ended, -1 when nothing came
    // within patience.
    long receiveSome(char* into, std::size_t most, std::chrono::milliseconds patience);
    // True when the server has closed the connection.
    bool endedByServer(std::chrono::milliseconds patience = 20s);
    // True when the server's close_notify came before its connection ended.
    bool heardCloseNotify(std::chrono::milliseconds patience = 20s);
    // close_notify, then an orderly close of the TCP connection.
    void closeNotify();
    // close_notify alone: the connection stays open for reading.
    void sayCloseNotify();

    TestClient& tcp() { return socket; }

private:
    TestClient socket;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};

}  // namespace quorvel::testing
