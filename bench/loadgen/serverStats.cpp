#include "serverStats.h"

#include "output.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace loadgen {

bool parsePids(const std::string& text, ServerProcesses& pids) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        ServerProcess process;
        process.withDescendants = !item.empty() && item.back() == '+';
        if (process.withDescendants) item.pop_back();
        char* end = nullptr;
        long pid = std::strtol(item.c_str(), &end, 10);
        if (end == item.c_str() || *end != '\0' || pid <= 0) return false;
        process.pid = static_cast<pid_t>(pid);
        pids.push_back(process);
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

// Every process's parent, from /proc: the run's PID namespace holds only
// the bench's own processes.
std::vector<std::pair<pid_t, pid_t>> parentsOfAll() {
    std::vector<std::pair<pid_t, pid_t>> parents;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return parents;
    for (dirent* entry = readdir(processes); entry != nullptr; entry = readdir(processes)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::string stat = readWholeFile("/proc/" + std::string(entry->d_name) + "/stat");
        std::string::size_type nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::stringstream fields(stat.substr(nameEnd + 1));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent) parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
    }
    closedir(processes);
    return parents;
}

std::vector<pid_t> descendantsOf(pid_t root, const std::vector<std::pair<pid_t, pid_t>>& parents) {
    std::vector<pid_t> found;
    std::vector<pid_t> waiting{root};
    while (!waiting.empty() && found.size() < parents.size()) {
        pid_t parent = waiting.back();
        waiting.pop_back();
        for (const auto& [pid, itsParent] : parents) {
            if (itsParent != parent) continue;
            found.push_back(pid);
            waiting.push_back(pid);
        }
    }
    return found;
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

// A bridge's processes are forks that share most of their pages: each
// counts for its proportional share of what it holds (Pss), so that the
// shared pages count once.
bool readProportionalKiB(pid_t pid, long long& kib) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            kib = std::strtoll(line.c_str() + 4, nullptr, 10);
            return true;
        }
    }
    return false;
}

// A descendant may end between the look at /proc and the reading: it
// counts for what it still had, not as the server's end.
void addDescendants(ServerSample& sample, pid_t root, const std::vector<std::pair<pid_t, pid_t>>& parents) {
    for (pid_t pid : descendantsOf(root, parents)) {
        double seconds = 0;
        long long kib = 0;
        if (!readCpuSeconds(pid, seconds) || !readProportionalKiB(pid, kib)) continue;
        sample.cpuSeconds += seconds;
        sample.residentKiB += kib;
        sample.bridgeCpuSeconds += seconds;
        ++sample.bridgeProcesses;
    }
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

ServerSample sampleServer(const ServerProcesses& pids) {
    ServerSample sample;
    sample.alive = true;
    bool anyBridge = std::any_of(pids.begin(), pids.end(), [](const ServerProcess& p) { return p.withDescendants; });
    std::vector<std::pair<pid_t, pid_t>> parents = anyBridge ? parentsOfAll() : decltype(parents){};
    for (const ServerProcess& process : pids) {
        double seconds = 0;
        long long kib = 0;
        bool memory =
            process.withDescendants ? readProportionalKiB(process.pid, kib) : readResidentKiB(process.pid, kib);
        if (!readCpuSeconds(process.pid, seconds) || !memory) sample.alive = false;
        sample.cpuSeconds += seconds;
        sample.residentKiB += kib;
        if (!process.withDescendants) continue;
        sample.bridgeCpuSeconds += seconds;
        ++sample.bridgeProcesses;
        addDescendants(sample, process.pid, parents);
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
    if (to.bridgeProcesses == 0) return;
    double wall = secondsBetween(from.at, to.at);
    report("bridgeCpuPercent", wall > 0 ? 100.0 * (to.bridgeCpuSeconds - from.bridgeCpuSeconds) / wall : 0.0);
    report("bridgeProcesses", to.bridgeProcesses);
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

void startMemoryWatch(MemoryWatch& watch, const ServerProcesses& pids) {
    watch.pids = pids;
    watch.sampler = std::thread(sampleMemory, std::ref(watch));
}

// Once this returns the peak is final. Calling it again, or without a start, joins nothing.
void stopMemoryWatch(MemoryWatch& watch) {
    watch.stopping.store(true);
    if (watch.sampler.joinable()) watch.sampler.join();
}

}  // namespace loadgen
