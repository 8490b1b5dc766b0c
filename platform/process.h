#pragma once
// What the process needs from its operating system beyond the sockets library.

#include <atomic>
#include <chrono>

namespace quorvel {

// Readies the process before start-up: on Windows the console takes UTF-8 and
// bytes unchanged and the system timer runs at 1 ms; elsewhere the soft limit on
// open descriptors rises to the hard limit so that many clients fit, and a
// console or peer that has gone no longer ends the process (SIGPIPE).
void prepareProcess();

struct Watch;

// The operator's request to read the configuration files again (SIGHUP on
// Linux) is held back in the calling thread and in every thread it makes from
// now on, until one thread takes it (askOnReloadSignal). Call it before any
// other thread is made. Windows has no such signal: there both do nothing.
void holdReloadSignal();

// From now on the reload request sets asked and wakes the watch's wait, and
// it reaches the calling thread only: the one that waits in that watch, so
// that no other thread's call is cut short by it and none sits on it while
// blocked. Both must live as long as the process.
void askOnReloadSignal(std::atomic<bool>& asked, Watch& wake);

// The operator's or a service manager's request to stop: SIGTERM or SIGINT
// on Linux; Ctrl-C, Ctrl-Break, the console closed, logoff or shutdown on
// Windows. holdStopRequests keeps such a request from ending the process at
// once (call it before any other thread is made); waitForStopRequest returns
// when one has come (one thread waits).
void holdStopRequests();
void waitForStopRequest();
// A request ends the process at once again, in the calling thread.
void releaseStopRequests();

// Ends the process at once with the status, without what an ordinary exit
// runs: other threads still use what it would destroy.
[[noreturn]] void endProcess(int status);

// Gives memory the allocator keeps but no longer uses back to the system,
// after a burst of texts has drained or the clients that held it have gone.
void releaseFreeMemory();

// The platform's own way to ask a program for help, besides -h and --help:
// "/?" on Windows; nullptr where there is none.
extern const char* const PlatformHelpSwitch;

// Sleeps for at least the given time, never less, and as little more as the
// system allows.
void sleepAtLeast(std::chrono::microseconds duration);

// The time of a clock that never goes back, for what the relay judges by how
// long it lasts.
std::chrono::steady_clock::time_point steadyNow();

}  // namespace quorvel
