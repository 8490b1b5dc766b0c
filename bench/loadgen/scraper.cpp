#include "scraper.h"

#include "latency.h"
#include "output.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// The server answers at once; past this a scrape has failed.
constexpr auto ScrapePatience = 2s;
// Far more than the figures of one relay take.
constexpr std::size_t MostAnswerBytes = 1 << 20;

bool awaitSocket(int fd, short events, Clock::time_point deadline) {
    long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, static_cast<int>(left)) > 0;
}

// The whole answer, until the server closes; empty when it failed.
std::string fetchMetrics(const sockaddr_in& target) {
    Clock::time_point deadline = Clock::now() + ScrapePatience;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &target.sin_addr, host, sizeof host);
    std::string request = "GET /metrics HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                          std::to_string(ntohs(target.sin_port)) + "\r\nConnection: close\r\n\r\n";
    std::string answer;
    bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[16384];
    bool ended = false;
    while (sent && !ended && answer.size() < MostAnswerBytes && awaitSocket(fd, POLLIN, deadline)) {
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) answer.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
    }
    close(fd);
    return ended ? answer : "";
}

void scrapeLoop(Scraper& scraper) {
    Clock::time_point next = Clock::now();
    for (int round = 0; round < 100000 && !scraper.stopping.load(); ++round) {
        Clock::time_point start = Clock::now();
        std::string answer = fetchMetrics(scraper.target);
        bool fine = answer.rfind("HTTP/1.1 200", 0) == 0;
        ++(fine ? scraper.made : scraper.failed);
        if (fine) {
            scraper.lastAnswerBytes = static_cast<long long>(answer.size());
            scraper.takenMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        next += scraper.interval;
        while (!scraper.stopping.load() && Clock::now() < next) std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

void startScraper(Scraper& scraper, const sockaddr_in& target, std::chrono::milliseconds interval) {
    scraper.target = target;
    scraper.interval = interval;
    scraper.thread = std::thread(scrapeLoop, std::ref(scraper));
}

void stopScraper(Scraper& scraper) {
    scraper.stopping.store(true);
    if (scraper.thread.joinable()) scraper.thread.join();
    report("scrapes", scraper.made);
    report("scrapesFailed", scraper.failed);
    report("metricsAnswerBytes", scraper.lastAnswerBytes);
    reportPercentilesMs("scrape", scraper.takenMs);
}

}  // namespace loadgen
