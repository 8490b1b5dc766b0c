// What the server holds for each TLS session, from its resident memory (as
// the operator sees it, fragmentation and all), one state after the other:
//   --handshakes connections under way, held while measured, then reset:
//   each sent a canned ClientHello and waits for the server's answer to be
//   finished (--flood hello), or has said nothing (--flood silent). One kind
//   a load: a second kind measured after the first would find some of what
//   the first freed still in the server's heap, and be held from it;
//   --clients idle TLS clients, each with its handshake done and in the
//   room, connected by --connect-threads threads side by side (so that as
//   many handshakes are under way at once, and their buffers are freed in
//   between the idle sessions' state); then all but a few less than half of them leave, so that a server
//   that gives freed memory back once half of what it held is gone does so,
//   and the rest are measured again; then all leave.
// Each figure is the memory beyond the sample before that state, over the
// sessions in it. OpenSSL's own first-use set-up is done before the first
// sample, by one full handshake.

#include "connecting.h"
#include "output.h"
#include "receivers.h"
#include "scenarios.h"
#include "serverStats.h"

#include "tests/support/handshakeFlood.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// Long enough for the server to have taken in what came, well within its
// handshake deadline (10 s).
constexpr auto Settle = 1000ms;
// Beyond half of the idle clients, those that leave: the room's check
// sender and the sessions' reckoning must fall to half, not just to it.
constexpr int LeavingBeyondHalf = 8;

void settleAndSample(const Options& options, ServerSample& sample) {
    std::this_thread::sleep_for(Settle);
    sample = sampleServer(options.serverPids);
}

void reportPer(const char* key, const ServerSample& before, const ServerSample& now, long long count) {
    double bytes = count > 0 ? static_cast<double>(now.residentKiB - before.residentKiB) * 1024.0 / count : -1.0;
    report(key, bytes);
}

// A plain connection from a source of its own, or -1.
int connectPlain(const sockaddr_in& server) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setIntOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    setSendTimeout(fd, 1000ms);
    sockaddr_in source = sourceAddress(takeSourceIndex());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server still holds the connection: it has answered (hello) or
// is silent, and has not reset it (as a refused one is).
bool stillHeld(int fd) {
    char bytes[4096];
    ssize_t count = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_PEEK);
    return count > 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void resetAll(const std::vector<int>& fds) {
    linger abortive{1, 0};
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close(fd);
    }
}

// Handshakes under way, held while measured: PREFIXHeld of them at the
// sample, and PREFIXBytesPerSession.
void measureHandshakes(const Options& options, const sockaddr_in& server, const std::string& hello,
                       const char* prefix) {
    ServerSample before = sampleServer(options.serverPids);
    std::vector<int> fds;
    for (int i = 0; i < options.handshakes; ++i) {
        int fd = connectPlain(server);
        if (fd < 0) continue;
        if (!hello.empty()) (void)send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    ServerSample held;
    settleAndSample(options, held);
    long long kept = 0;
    for (int fd : fds) kept += stillHeld(fd) ? 1 : 0;
    std::string name = prefix;
    report((name + "Held").c_str(), kept);
    reportPer((name + "BytesPerSession").c_str(), before, held, kept);
    resetAll(fds);
}

// The idle clients, proven in the room by a check text to all of them.
bool joinIdle(const std::vector<int>& fds, std::size_t wanted) {
    if (!connectedAll(fds, wanted)) return false;
    TextBook book = makeTextBook(1, 1);
    Receivers receivers;
    for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
    startReceivers(receivers, book, 2, Clock::now() + 60s);
    bool served = awaitServed(fds[0], receivers, static_cast<int>(fds.size()) - 1, 15s);
    stopReceivers(receivers);
    return served;
}

void measureIdle(const Options& options, const sockaddr_in& server, const ServerSample& start) {
    ServerSample before = sampleServer(options.serverPids);
    std::vector<int> fds = connectClientsSideBySide(server, options.clients, options.connectThreads);
    ServerSample idle;
    if (joinIdle(fds, static_cast<std::size_t>(options.clients))) {
        settleAndSample(options, idle);
        report("idleRssMiB", static_cast<double>(idle.residentKiB) / 1024.0);
        reportPer("idleBytesPerClient", before, idle, options.clients);
        // The last ones leave; the check's sender stays among the rest.
        std::size_t staying = fds.size() / 2 - LeavingBeyondHalf;
        closeAll(std::vector<int>(fds.begin() + static_cast<std::ptrdiff_t>(staying), fds.end()));
        fds.resize(staying);
        ServerSample afterHalf;
        settleAndSample(options, afterHalf);
        report("idleStaying", static_cast<long long>(staying));
        report("idleAfterHalfRssMiB", static_cast<double>(afterHalf.residentKiB) / 1024.0);
        reportPer("idleAfterHalfBytesPerClient", before, afterHalf, static_cast<long long>(staying));
    }
    closeAll(fds);
    ServerSample after;
    settleAndSample(options, after);
    report("rssAfterAllLeftMiB", static_cast<double>(after.residentKiB) / 1024.0);
    report("rssAfterAllLeftAboveStartMiB", static_cast<double>(after.residentKiB - start.residentKiB) / 1024.0);
    report("serverAlive", static_cast<long long>(after.alive ? 1 : 0));
}

}  // namespace

int runTlsSessions(const Options& options, const sockaddr_in& server) {
    report("clients", static_cast<long long>(options.clients));
    report("handshakes", static_cast<long long>(options.handshakes));
    report("connectThreads", static_cast<long long>(options.connectThreads));
    ServerSample empty = sampleServer(options.serverPids);
    report("rssEmptyMiB", static_cast<double>(empty.residentKiB) / 1024.0);
    closeAll(connectClients(server, 1));
    ServerSample start;
    settleAndSample(options, start);
    report("rssStartMiB", static_cast<double>(start.residentKiB) / 1024.0);
    if (options.flood == "silent") measureHandshakes(options, server, "", "silentHandshake");
    else measureHandshakes(options, server, quorvel::testing::recordedClientHello(), "helloHandshake");
    std::this_thread::sleep_for(Settle);
    measureIdle(options, server, start);
    return 0;
}

}  // namespace loadgen
