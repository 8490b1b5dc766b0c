#pragma once
// What the stuck-reader scenarios share: healthy receivers, clients that
// never read, full-speed senders and a probe sender with timed texts, in the
// order the server takes them in. Every client but the stuck ones reads, so
// that none other becomes a stuck reader.

#include "blastBytes.h"
#include "options.h"
#include "receivers.h"
#include "serverStats.h"
#include "texts.h"

#include <netinet/in.h>

#include <vector>

namespace loadgen {

struct BlastRun {
    std::vector<int> healthy;
    std::vector<int> stuck;
    std::vector<int> blasters;
    std::vector<int> probe;
    BlastAlphabets alphabets;
    TextBook book;
    Receivers receivers;
};

// Connects the clients and starts receiving, then proves that all are
// served; false (with served 0) when not. With tallyOrder the healthy
// receivers tally the blast by sender and order.
bool startBlastRun(const Options& options, const sockaddr_in& server, int stuckReaders, bool tallyOrder,
                   BlastRun& run);

void closeBlastRun(BlastRun& run);

struct BlastOutcome {
    std::vector<long long> baseline;  // the healthy receivers' loose bytes before the blast
    std::vector<long long> sentBy;    // blast bytes, by sender
    long long bytesSent = 0;
    double drainSeconds = -1;         // from the senders' end until the last byte arrived; -1: not all did
    ServerSample from;
    ServerSample to;
};

// The senders at full speed for the run's seconds with the probe beside them,
// then the wait for what was still on its way.
BlastOutcome blastAndDrain(const Options& options, BlastRun& run);

// blastBytesSent, blastBytesFewestReceived, blastSharePercent and the probe
// latency until the last healthy receiver. Receivers stopped.
void reportBlastDelivery(const Options& options, const BlastRun& run, const BlastOutcome& outcome);

}  // namespace loadgen
