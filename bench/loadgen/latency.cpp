/*
 * Turns a book of send times and a tally of arrivals, both indexed by text key, into report lines.
 * A text that fell short of its receivers enters the list as infinity, which sorts behind the
 * finite latencies, so losses push the upper percentiles to "never" instead of dropping out. With
 * 2 of 100 texts lost, the 99th value is already infinite while the median is still a number.
 */
#include "latency.h"

#include "output.h"

#include <cmath>
#include <limits>

namespace loadgen {
namespace {

void reportLatencyMs(const std::string& key, double milliseconds) {
    if (std::isinf(milliseconds)) report(key.c_str(), std::string("never"));
    else report(key.c_str(), milliseconds);
}

}  // namespace

void reportPercentilesMs(const std::string& prefix, const std::vector<double>& latenciesMs) {
    reportLatencyMs(prefix + "P50Ms", percentile(latenciesMs, 0.50));
    reportLatencyMs(prefix + "P99Ms", percentile(latenciesMs, 0.99));
    reportLatencyMs(prefix + "MaxMs", percentile(latenciesMs, 1.0));
}

void reportLatency(const char* prefix, const TextBook& book, const Tally& tally, int receiversPerText) {
    std::vector<double> latenciesMs;
    long long reachedAll = 0;
    for (std::size_t i = 0; i < book.sentNs.size(); ++i) {
        // A negative send time marks a text that was not sent: it counts neither as sent nor as
        // lost.
        if (book.sentNs[i] < 0) continue;
        bool complete = tally.reached[i] >= receiversPerText;
        reachedAll += complete ? 1 : 0;
        latenciesMs.push_back(complete ? static_cast<double>(tally.lastArrivalNs[i] - book.sentNs[i]) / 1e6
                                       : std::numeric_limits<double>::infinity());
    }
    std::string name = prefix;
    long long sent = static_cast<long long>(latenciesMs.size());
    report((name + "Sent").c_str(), sent);
    report((name + "ReachedAll").c_str(), reachedAll);
    report((name + "ReachedAllPercent").c_str(), percentOf(static_cast<double>(reachedAll), static_cast<double>(sent)));
    reportPercentilesMs(name, latenciesMs);
    report("badTexts", tally.badTexts);
}

}  // namespace loadgen
