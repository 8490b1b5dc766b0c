/*
 * Prints results to standard output and complaints to standard error, and does the arithmetic on
 * shares that the reports need.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loadgen {

void report(const char* key, const std::string& value) {
    std::printf("%s %s\n", key, value.c_str());
}

void report(const char* key, long long value) {
    std::printf("%s %lld\n", key, value);
}

void report(const char* key, double value) {
    std::printf("%s %.4f\n", key, value);
}

void complain(const std::string& what) {
    std::fprintf(stderr, "quorvel_loadgen: %s\n", what.c_str());
}

double percentOf(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    // Nearest rank, counted from 1, without interpolation: a share of 0.5 of 4 values gives rank
    // 2, the second smallest. The clamp lifts a rank of 0 to 1.
    std::size_t rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace loadgen
