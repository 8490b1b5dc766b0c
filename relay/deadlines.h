#pragma once
// The moments a relay loop must act at without a socket event, in one list:
// a handshake that takes too long, a browser that has been quiet, the next
// look at the readers behind while memory is short, the count of lines left
// out. The loop's wait ends
// at the first of them, and each pass takes those that are due.

#include <chrono>
#include <map>

namespace quorvel {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class DeadlineKind {
    HandshakeTooLong,  // subject: the client in its handshake
    QuietPeer,         // subject: a member whose kind pings it when it has been quiet (a browser)
    ShedLook,          // the readers behind, while memory is short
    GiveBackAgain,     // the memory a burst freed after it was first given back
    UnshownLines,      // the count of handshake lines left out is due
};

struct DeadlineFor {
    DeadlineKind kind;
    void* subject;
};

struct Deadlines {
    std::multimap<SteadyTime, DeadlineFor> entries;
};

using DeadlineEntry = std::multimap<SteadyTime, DeadlineFor>::iterator;

DeadlineEntry addDeadline(Deadlines& deadlines, SteadyTime at, DeadlineKind kind, void* subject = nullptr);
void removeDeadline(Deadlines& deadlines, DeadlineEntry entry);

// The first one due at now or before, taken off the list; false when none is.
bool takeDueDeadline(Deadlines& deadlines, SteadyTime now, DeadlineFor& due);

// How long a wait of timeoutMilliseconds (-1: without end) may last at most
// from now, so that it ends by the first deadline.
int waitBefore(const Deadlines& deadlines, int timeoutMilliseconds, SteadyTime now);

}  // namespace quorvel
