#pragma once
// What a load reports: `key value` lines on standard output, which
// bench/run.sh gathers into the run's raw results.

#include <string>
#include <vector>

namespace loadgen {

void report(const char* key, const std::string& value);
void report(const char* key, long long value);
void report(const char* key, double value);

// A failure of the load itself, on standard error.
void complain(const std::string& what);

double percentOf(double part, double whole);

// The value at that share (0 to 1) of the sorted values; -1 when there are none.
double percentile(std::vector<double> values, double share);

}  // namespace loadgen
