/*
 * Forks the receiving children, runs their side of the pipe exchange and gathers their results in
 * the parent. A child connects, reports its count, starts its receiving threads, reports whether
 * its clients are served, waits for "go", and then sends its tally. The parent has to read in that
 * same order: awaitConnected, allServed, tellGo, collectTallies and last endReceiverProcesses. A
 * child that fails or falls silent shows up as a lower count or a missing tally, not as an error.
 */
#include "receiverProcesses.h"

#include "roomClients.h"

#include "../loadgen/connecting.h"
#include "../loadgen/output.h"
#include "../loadgen/texts.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

namespace clusterload {
namespace {

using loadgen::Clock;
using namespace std::chrono_literals;

// Quiet this long after the last text, a receiver process has all it gets.
constexpr std::chrono::milliseconds QuietLimit = 2000ms;
// Shorter than the 120 s the parent allows for the tallies, so a child that waits this long in
// vain still gets its tally through.
constexpr std::chrono::seconds TextsCap = 90s;
constexpr std::chrono::seconds ServedPatience = 60s;

// Loops because a pipe may take only part of a long tally at once. It gives up without a word when
// the other end is gone; main ignores SIGPIPE and a forked child inherits that, so such a write
// fails instead of ending the process.
void writeLine(int fd, const std::string& line) {
    std::string whole = line + "\n";
    std::size_t at = 0;
    while (at < whole.size()) {
        ssize_t written = write(fd, whole.data() + at, whole.size() - at);
        if (written <= 0) return;
        at += static_cast<std::size_t>(written);
    }
}

// The next whole line from fd within the deadline; false at its end or
// past the deadline.
bool readLine(int fd, std::string& pending, std::string& line, Clock::time_point deadline) {
    for (;;) {
        // The search comes before the deadline check, so a line already buffered is returned even
        // when time is up. A partial line stays in pending for the next call.
        std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[65536];
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

int threadsPerChild(const Options& options, int children) {
    if (options.threads > 0) return options.threads;
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    // With 16 cores and 2 children this gives 16 / 2 / 2 = 4 threads. A core count of 0, meaning
    // unknown, ends up as 2.
    return std::clamp(cores / 2 / children, 2, 8);
}

// At least, not exactly, since the sender repeats the check text until all have it. A child
// without any client counts as served, but the parent has by then seen that too few connected.
bool everyOneHasTheCheckText(const loadgen::Receivers& receivers) {
    std::vector<long long> loose = loadgen::looseBytesNow(receivers);
    return std::all_of(loose.begin(), loose.end(),
                       [](long long bytes) { return bytes >= static_cast<long long>(loadgen::CheckTextSize); });
}

void reportServed(const loadgen::Receivers& receivers, int toParent) {
    Clock::time_point deadline = Clock::now() + ServedPatience;
    while (!everyOneHasTheCheckText(receivers) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asked once more after the loop, so that bytes arriving right at the deadline still count.
    writeLine(toParent, everyOneHasTheCheckText(receivers) ? "served 1" : "served 0");
}

void sendTally(const loadgen::Tally& tally, int toParent) {
    std::string text;
    for (std::size_t key = 0; key < tally.reached.size(); ++key) {
        text += "tally " + std::to_string(key) + " " + std::to_string(tally.reached[key]) + " " +
                std::to_string(tally.lastArrivalNs[key]) + "\n";
    }
    text += "bad " + std::to_string(tally.badTexts) + "\nend";
    writeLine(toParent, text);
}

[[noreturn]] void runChild(const Options& options, int child, int children, int fromParent, int toParent) {
    // A child's alarm is its own: the parent's is not inherited.
    alarm(static_cast<unsigned>(options.timeLimitSeconds));
    std::vector<int> fds;
    // Every child strides by the planned number of children, so no receiver is dealt twice: 25000
    // receivers make 3 children, and child 1 takes 1, 4, 7 and so on, 8333 in all.
    for (int i = child; i < options.receivers; i += children) {
        const sockaddr_in& relay = options.relays[static_cast<std::size_t>(i) % options.relays.size()];
        int fd = connectClient(testerSource(i), relay);
        if (fd >= 0) fds.push_back(fd);
    }
    writeLine(toParent, "connected " + std::to_string(fds.size()));
    // The send times in this book stay unset here. The child reports plain arrival times, and the
    // parent subtracts the send times from its own book.
    loadgen::TextBook book = loadgen::makeTextBook(1, options.texts);
    loadgen::Receivers receivers;
    for (int fd : fds) loadgen::addStream(receivers, fd, true);
    loadgen::startReceivers(receivers, book, threadsPerChild(options, children),
                            Clock::now() + std::chrono::seconds(options.timeLimitSeconds));
    reportServed(receivers, toParent);
    std::string pending, line;
    // End of file, when the parent closes the pipe, skips the wait for texts and goes straight to
    // the clean-up.
    if (readLine(fromParent, pending, line, Clock::now() + std::chrono::seconds(options.timeLimitSeconds)) &&
        line == "go") {
        loadgen::awaitTexts(receivers, static_cast<long long>(options.texts) * static_cast<long long>(fds.size()),
                            QuietLimit, TextsCap);
    }
    loadgen::stopReceivers(receivers);
    sendTally(loadgen::mergedTally(receivers), toParent);
    loadgen::closeAll(fds);
    // Leaves without exit handlers and without flushing stdio buffers copied from the parent,
    // which could print its output twice.
    _exit(0);
}

}  // namespace

std::vector<ReceiverProcess> startReceiverProcesses(const Options& options) {
    int children = (options.receivers + ReceiversPerProcess - 1) / ReceiversPerProcess;
    std::vector<ReceiverProcess> started;
    for (int child = 0; child < children; ++child) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) break;
        pid_t pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            // Without this a child would hold copies of the write ends to its elder siblings, and
            // they would see no end of file when the parent closes its own.
            for (const ReceiverProcess& other : started) {
                close(other.toChild);
                close(other.fromChild);
            }
            runChild(options, child, children, down[0], up[1]);
        }
        // The parent drops the child's ends, so that a child's death reads as end of file instead
        // of a wait until the deadline.
        close(down[0]);
        close(up[1]);
        if (pid < 0) {
            close(down[1]);
            close(up[0]);
            break;
        }
        ReceiverProcess process;
        process.pid = pid;
        process.toChild = down[1];
        process.fromChild = up[0];
        started.push_back(process);
    }
    return started;
}

// One deadline covers all children together. One that says nothing in time adds 0, and the lower
// sum keeps the run from being measured.
int awaitConnected(std::vector<ReceiverProcess>& children, std::chrono::milliseconds patience) {
    Clock::time_point deadline = Clock::now() + patience;
    int total = 0;
    for (ReceiverProcess& child : children) {
        std::string line;
        if (readLine(child.fromChild, child.pending, line, deadline) && line.rfind("connected ", 0) == 0) {
            child.connected = std::atoi(line.c_str() + 10);
        }
        total += child.connected;
    }
    return total;
}

// Meant to be called again and again: a child's "served 1" is remembered, and its pipe is then
// left alone until the tallies are due.
bool allServed(std::vector<ReceiverProcess>& children, std::chrono::milliseconds patience) {
    Clock::time_point deadline = Clock::now() + patience;
    bool all = true;
    for (ReceiverProcess& child : children) {
        std::string line;
        if (!child.served && readLine(child.fromChild, child.pending, line, deadline)) {
            if (line == "served 0") return false;
            child.served = line == "served 1";
        }
        all = all && child.served;
    }
    return all;
}

// The children's threads are receiving before this, so a text that overtakes the "go" is still
// counted.
void tellGo(std::vector<ReceiverProcess>& children) {
    for (ReceiverProcess& child : children) writeLine(child.toChild, "go");
}

loadgen::Tally collectTallies(std::vector<ReceiverProcess>& children, std::size_t texts,
                              std::chrono::milliseconds patience) {
    loadgen::Tally merged;
    merged.reached.assign(texts, 0);
    merged.lastArrivalNs.assign(texts, 0);
    Clock::time_point deadline = Clock::now() + patience;
    for (ReceiverProcess& child : children) {
        std::string line;
        // Also ends at end of file or at the deadline. What came until then is kept, and texts
        // short of receivers then count as not having reached them all.
        while (readLine(child.fromChild, child.pending, line, deadline) && line != "end") {
            std::istringstream words(line);
            std::string kind;
            long long key = -1, reached = 0, lastNs = 0;
            words >> kind;
            if (kind == "bad") {
                words >> reached;
                merged.badTexts += reached;
                continue;
            }
            if (!(words >> key >> reached >> lastNs) || key < 0 || key >= static_cast<long long>(texts)) continue;
            // Counts add up and the latest arrival wins: 5 receivers by 900 ns in one child and 4
            // by 1200 ns in another make 9 by 1200 ns.
            merged.reached[static_cast<std::size_t>(key)] += static_cast<int>(reached);
            merged.lastArrivalNs[static_cast<std::size_t>(key)] =
                std::max(merged.lastArrivalNs[static_cast<std::size_t>(key)], lastNs);
        }
    }
    return merged;
}

// All pipes are closed before the first wait, so the children wind down side by side within the
// one 5 s limit.
void endReceiverProcesses(std::vector<ReceiverProcess>& children) {
    for (ReceiverProcess& child : children) {
        close(child.toChild);
        close(child.fromChild);
    }
    // One that still waits for its receivers to be served is not waited for.
    Clock::time_point deadline = Clock::now() + 5s;
    for (ReceiverProcess& child : children) {
        int status = 0;
        while (waitpid(child.pid, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // 0 means still running. A child reaped by the loop above gives -1 here, so no signal goes
        // to a process id that may belong to another process by now.
        if (waitpid(child.pid, &status, WNOHANG) == 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
    }
    children.clear();
}

}  // namespace clusterload
