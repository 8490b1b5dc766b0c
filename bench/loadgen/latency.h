#pragma once
// Latencies as the tables show them: p50, p99 and the largest, in ms, where
// a text that did not reach all its receivers counts as never arriving.

#include "receivers.h"
#include "texts.h"

#include <string>
#include <vector>

namespace loadgen {

// PREFIXSent, PREFIXReachedAll, PREFIXReachedAllPercent, PREFIXP50Ms,
// PREFIXP99Ms, PREFIXMaxMs and badTexts: each text's latency from its send
// until the last of its receivers had it, so that a server that loses texts
// cannot look fast on the few it delivered.
void reportLatency(const char* prefix, const TextBook& book, const Tally& tally, int receiversPerText);

// PREFIXP50Ms, PREFIXP99Ms and PREFIXMaxMs of these latencies; an infinite
// one is shown as "never".
void reportPercentilesMs(const std::string& prefix, const std::vector<double>& latenciesMs);

}  // namespace loadgen
