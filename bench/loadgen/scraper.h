#pragma once
// A scraper beside the load (--scrape ADDRESS:PORT): GET /metrics every
// interval on a thread of its own, as Prometheus would, each on a fresh
// connection that the server closes after its answer. What it costs the
// relay shows in the server's CPU, beside the same load without it.

#include "timing.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace loadgen {

struct Scraper {
    sockaddr_in target{};
    std::chrono::milliseconds interval{1000};
    std::thread thread;
    std::atomic<bool> stopping{false};
    long long made = 0;
    long long failed = 0;
    long long lastAnswerBytes = 0;
    std::vector<double> takenMs;
};

void startScraper(Scraper& scraper, const sockaddr_in& target, std::chrono::milliseconds interval);

// Stops it and reports scrapes, scrapesFailed, metricsAnswerBytes and
// scrapeP50Ms, scrapeP99Ms, scrapeMaxMs: from the connect to the answer's end.
void stopScraper(Scraper& scraper);

}  // namespace loadgen
