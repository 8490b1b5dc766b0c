#pragma once
// A running server on the standard test host, and clients that join it.

#include "tests/support/privateNetwork.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

// relay.quorvel.test resolves to 127.0.0.7, then 127.0.0.20: the server
// listens on 127.0.0.20.
// A sanitizer build builds the server and this test alike. Its allocator keeps
// freed memory in quarantine, so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif
#else
constexpr bool SanitizerBuild = false;
#endif

// Sets the host's name and addresses, unless they are so already: under Wine
// a change costs a fresh wineserver.
inline void useHost(const std::string& name, const std::vector<std::string>& addresses) {
    static std::string current;
    std::string wanted = name;
    for (const std::string& address : addresses) wanted += " " + address;
    if (wanted == current) return;
    setHost(name, addresses);
    hostChanged();
    current = wanted;
}

inline void useStandardHost() {
    useHost("relay.quorvel.test", {"127.0.0.7", "127.0.0.20"});
}

// Wine 8 mostly reports a peer's reset as an orderly close: recv gives 0
// where Windows gives WSAECONNRESET. Not always: on a busy machine a reset now
// and then comes through as what it is. Under Wine the server can only say
// what it is told, so there either line is the client's end.
inline bool resetsAreSeen() {
    return !serverTarget().underWine;
}

// Whether a line is the end of the client that reset, given the reset line
// and the disconnect line that client would have (with --show-ports both
// name it, without only the second does).
inline std::function<bool(const std::string&)> isResetEnd(const std::string& resetLine,
                                                          const std::string& disconnectLine) {
    const bool eitherWillDo = !resetsAreSeen();
    return [=](const std::string& line) {
        return line == resetLine || (eitherWillDo && line == disconnectLine);
    };
}

// The same for a client at sourceAddress, its lines without its port.
inline std::function<bool(const std::string&)> isResetEnd(const std::string& sourceAddress) {
    return isResetEnd("Connection hardly closed", "Client disconnected: " + sourceAddress);
}

// What the server has written on standard error, as lines, without the CR
// that quorvel.exe's text mode adds.
inline std::vector<std::string> errorLines(ServerProcess& server) {
    std::string text = server.errorOutput();
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Failures or refusals in a row must not spin: the first twelve lines of the
// kind are spread over at least the sum of the delays between them.
inline void expectPaced(ServerProcess& process, const std::string& line, std::size_t from) {
    constexpr int Lines = 12;
    std::vector<std::size_t> at;
    for (std::size_t next = from; static_cast<int>(at.size()) < Lines; next = at.back() + 1) {
        auto found = process.waitForLine(line, next);
        ASSERT_TRUE(found) << "only " << at.size() << " lines of " << line;
        at.push_back(*found);
    }
    // 1 + 2 + 4 + ... + 64 + 100 * 4 ms between the first and the twelfth.
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(process.arrival(at.back()) -
                                                                        process.arrival(at.front()));
    EXPECT_GE(spread.count(), 450) << line << " must be paced";
}

class ServerTest : public ::testing::Test {
public:
    void SetUp() override { startServer(); }

    // A failed test shows the end of what its server wrote.
    void TearDown() override {
        if (!HasFailure() || !server) return;
        std::vector<std::string> lines = server->lines();
        std::size_t first = lines.size() > 30 ? lines.size() - 30 : 0;
        std::string shown;
        for (std::size_t i = first; i < lines.size(); ++i) shown += "  " + lines[i].substr(0, 120) + "\n";
        std::fprintf(stderr, "the server's last %zu of %zu lines:\n%s", lines.size() - first, lines.size(),
                     shown.c_str());
    }

    void startServer(ServerOptions options = {}) {
        useStandardHost();
        // The last test's server may still hold the port, under Wine.
        if (serverTarget().underWine) {
            EXPECT_TRUE(waitUntilPortFree(ServerAddress, ServerPort, Patience));
        }
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->waitUntilListening());
    }

    // A client from sourceAddress, once the server has reported it.
    TestClient join(const std::string& sourceAddress, int receiveBuffer = 0) {
        std::size_t from = server->lineCount();
        TestClient client(sourceAddress, ServerAddress, ServerPort, receiveBuffer);
        EXPECT_TRUE(client.connected()) << sourceAddress << ": " << client.error();
        EXPECT_TRUE(server->waitForLine("Client connected: " + sourceAddress, from)) << sourceAddress;
        return client;
    }

    // Returns once every pass that began before this call has ended: the
    // witness's text is read in a later pass, and a pass's removals are done
    // before the next one begins.
    bool syncWithRelay(TestClient& witness) {
        std::string token = "sync" + std::to_string(++syncs) + ";";
        std::size_t from = server->lineCount();
        return witness.send(token) && sawLine(token, from);
    }

    // Waits for the line, from the given index on; true when it came.
    bool sawLine(const std::string& line, std::size_t from = 0) { return server->waitForLine(line, from).has_value(); }

    std::size_t count(const std::string& line) const {
        auto lines = server->lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::unique_ptr<ServerProcess> server;
    int syncs = 0;
};

}  // namespace quorvel::testing
