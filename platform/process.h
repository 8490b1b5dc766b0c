#pragma once
// What the process needs from its operating system beyond the sockets library.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace quorvel {

// Readies the process before start-up: on Windows the console takes UTF-8 and
// bytes unchanged and the system timer runs at 1 ms; elsewhere the soft limit on
// open descriptors rises to the hard limit so that many clients fit, and a
// console or peer that has gone no longer ends the process (SIGPIPE).
void prepareProcess();

struct Watch;

// The operator's request to read the certificate and key files again. On
// Linux it is SIGHUP, held back in the calling thread and in every thread it
// makes from now on, until one thread takes it (askOnReload): call
// holdReloadSignal before any other thread is made. Windows has no such
// signal: there a change of one of the files is the request (its
// modification time or size, looked at every 2 s by a thread of its own, and
// taken once it has held for one look, so that a certificate and a key
// written one after the other are read together), and holdReloadSignal does
// nothing.
void holdReloadSignal();

// From now on the reload request sets asked and wakes the watch's wait. On
// Linux the signal reaches the calling thread only: the one that waits in
// that watch, so that no other thread's call is cut short by it and none
// sits on it while blocked. On Windows the files are those looked at. False
// when the request cannot be taken (Windows: no thread for the looks). Both
// must live as long as the process.
bool askOnReload(std::atomic<bool>& asked, Watch& wake, const std::vector<std::string>& files);

// How the help says the files are read again, after the key's own words:
// "SIGHUP reads both again" on Linux.
extern const char* const PlatformReloadHelp;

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

// Why this system refuses a program a port (10013), after "no right to
// ADDRESS port N: ", for the note a failed start-up writes.
extern const char* const PlatformNoRightToPort;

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
