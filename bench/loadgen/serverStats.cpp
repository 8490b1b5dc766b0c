/*
 * Reads CPU time and resident memory of a set of processes from /proc and turns pairs of readings
 * into report lines. sampleServer sums one reading over all pids, and the report functions take
 * differences, so the earlier sample must come first. For a peak, a thread repeats sampleServer
 * and leaves its results in the atomics of a MemoryWatch. That watch is passed by reference and
 * must stay in place until stopMemoryWatch has joined the thread.
 */
#include "serverStats.h"

#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace loadgen {

// Appends to pids and stops at the first bad item, so those before it remain after false. "12,34"
// adds two; "12x", "0" and the gap in "12,,34" are refused.
bool parsePids(const std::string& text, std::vector<pid_t>& pids) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        long pid = std::strtol(item.c_str(), &end, 10);
        if (end == item.c_str() || *end != '\0' || pid <= 0) return false;
        pids.push_back(static_cast<pid_t>(pid));
    }
    return !pids.empty();
}

namespace {

using namespace std::chrono_literals;

constexpr auto MemorySamplePeriod = 20ms;

// A file that cannot be opened gives an empty string, which readCpuSeconds recognises by the
// missing parenthesis.
std::string readWholeFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool readCpuSeconds(pid_t pid, double& seconds) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields after it do not.
    std::string::size_type nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return false;
    // From "7 (a) b) S 1" the last parenthesis leaves " S 1", so the first field read is number 3.
    std::stringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) userTicks = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) systemTicks = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The kernel's figures are in clock ticks: 250 ticks at 100 per second are 2.5 s.
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    seconds = static_cast<double>(userTicks + systemTicks) / static_cast<double>(ticksPerSecond);
    return true;
}

bool readResidentKiB(pid_t pid, long long& kib) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind from position 0 tests only the line's start; strtoll then skips the blanks and
        // stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            kib = std::strtoll(line.c_str() + 6, nullptr, 10);
            return true;
        }
    }
    // A process that has exited but is not yet reaped has no VmRSS line, so it too counts as not
    // alive.
    return false;
}

// Only this thread writes the peak while it runs, so a separate load and store are enough.
// alwaysAlive never returns to true, and a stop request is noticed after at most one sleep and one
// sample.
void sampleMemory(MemoryWatch& watch) {
    while (!watch.stopping.load()) {
        ServerSample sample = sampleServer(watch.pids);
        if (!sample.alive) watch.alwaysAlive.store(false);
        watch.peakKiB.store(std::max(watch.peakKiB.load(), sample.residentKiB));
        std::this_thread::sleep_for(MemorySamplePeriod);
    }
}

}  // namespace

ServerSample sampleServer(const std::vector<pid_t>& pids) {
    ServerSample sample;
    sample.alive = true;
    for (pid_t pid : pids) {
        double seconds = 0;
        long long kib = 0;
        // One unreadable process marks the whole sample as not alive, but the others are still
        // summed.
        if (!readCpuSeconds(pid, seconds) || !readResidentKiB(pid, kib)) sample.alive = false;
        sample.cpuSeconds += seconds;
        sample.residentKiB += kib;
    }
    sample.at = Clock::now();
    return sample;
}

// Not divided by the number of cores: 3 CPU seconds within 2 s of wall time give 150.
double cpuPercent(const ServerSample& from, const ServerSample& to) {
    double wall = secondsBetween(from.at, to.at);
    return wall > 0 ? 100.0 * (to.cpuSeconds - from.cpuSeconds) / wall : 0.0;
}

void reportServerCpu(const ServerSample& from, const ServerSample& to) {
    report("serverAlive", static_cast<long long>(from.alive && to.alive ? 1 : 0));
    report("serverCpuSeconds", to.cpuSeconds - from.cpuSeconds);
    report("measuredSeconds", secondsBetween(from.at, to.at));
    report("serverCpuPercent", cpuPercent(from, to));
}

void reportDeliveries(long long expected, long long delivered, const ServerSample& from, const ServerSample& to) {
    double cpuMs = (to.cpuSeconds - from.cpuSeconds) * 1000.0;
    report("expectedDeliveries", expected);
    report("deliveries", delivered);
    report("deliveredPercent", percentOf(static_cast<double>(delivered), static_cast<double>(expected)));
    // 0.5 CPU seconds for 20000 deliveries give 500 * 1000 / 20000 = 25 ms; -1 stands for no
    // deliveries.
    report("serverCpuMsPer1000Deliveries", delivered > 0 ? cpuMs * 1000.0 / static_cast<double>(delivered) : -1.0);
}

// The pids are copied before the thread starts, since it reads them without a lock. A watch
// already running must not be started again: assigning over a joinable std::thread ends the
// program.
void startMemoryWatch(MemoryWatch& watch, const std::vector<pid_t>& pids) {
    watch.pids = pids;
    watch.sampler = std::thread(sampleMemory, std::ref(watch));
}

// Once this returns the peak is final. Calling it again, or without a start, joins nothing.
void stopMemoryWatch(MemoryWatch& watch) {
    watch.stopping.store(true);
    if (watch.sampler.joinable()) watch.sampler.join();
}

}  // namespace loadgen
