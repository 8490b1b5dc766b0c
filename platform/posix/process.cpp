// Process set-up and sleeping on Linux.

#include "platform/process.h"
#include "platform/watch.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace quorvel {

const char* const PlatformHelpSwitch = nullptr;
const char* const PlatformReloadHelp = "SIGHUP reads both again";
const char* const PlatformNoRightToPort = "a port below 1024 needs CAP_NET_BIND_SERVICE";

void prepareProcess() {
    // Every client is a descriptor; the usual soft limit of 1024 is far below
    // what the server is meant to hold.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The relay pauses 1 ms after every pass; the default timer slack of 50 us
    // would stretch each pause and cut the relay's throughput. Threads started
    // later inherit this.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    // A console whose reader has gone (`quorvel | head`) fails the write
    // instead; the server goes on.
    signal(SIGPIPE, SIG_IGN);
}

namespace {

// A signal is the process's, so what its handler reaches must be too: set
// once, before the signal is taken, and only read after.
std::atomic<bool>* reloadAsked = nullptr;
Watch* reloadWake = nullptr;

void onReloadSignal(int) {
    // Both are safe in a signal handler: a lock-free store and the watch's
    // wake, one write(2).
    reloadAsked->store(true);
    wakeWatcher(*reloadWake);
}

sigset_t reloadSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void holdReloadSignal() {
    // A process's signal goes to any thread that does not block it; a request
    // made before the handler is in place waits instead of ending the server.
    sigset_t set = reloadSignal();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool askOnReload(std::atomic<bool>& asked, Watch& wake, const std::vector<std::string>&) {
    reloadAsked = &asked;
    reloadWake = &wake;
    struct sigaction action {};
    action.sa_handler = onReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigset_t set = reloadSignal();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void holdStopRequests() {
    // Held in every thread, so that only the one that waits for them takes them.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseStopRequests() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void waitForStopRequest() {
    sigset_t set = stopSignals();
    int taken = 0;
    while (sigwait(&set, &taken) != 0) {
    }
}

void endProcess(int status) {
    // The system call itself: a sanitizer's _exit flushes standard output
    // first, and would wait for good on a console that takes nothing.
    syscall(SYS_exit_group, status);
    _exit(status);
}

void releaseFreeMemory() {
    // glibc keeps freed memory in its arenas; this returns whole free pages,
    // also those in the middle of a heap.
    malloc_trim(0);
}

std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
}

void sleepAtLeast(std::chrono::microseconds duration) {
    // sleep_for never returns early: it sleeps again for the rest after a signal.
    std::this_thread::sleep_for(duration);
}

}  // namespace quorvel
