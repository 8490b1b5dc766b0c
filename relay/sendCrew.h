#pragma once
// Threads that share the sends of a pass. In a big room the relay thread
// spends nearly all its time in send, one socket after another; with a crew,
// each thread takes a share of the readers, and the pass ends when they are
// all done. Each reader is served by one thread, so its texts go out in the
// order they were received, as without a crew.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

// The work of one part of a pass: jobs first to last (not included), done by
// the thread numbered worker (0 is the relay thread itself).
using CrewTask = void (*)(void* context, std::size_t first, std::size_t last, int worker);

struct SendCrew {
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable workCame;
    std::condition_variable workDone;
    // Guarded by lock: the pass's work, handed out in shares from next on.
    CrewTask task = nullptr;
    void* context = nullptr;
    std::size_t jobs = 0;
    std::size_t share = 0;
    std::size_t next = 0;
    int busy = 0;                 // threads of the crew still at the pass's work
    std::uint64_t round = 0;      // one more for every pass handed to the crew
    bool ending = false;

    SendCrew() = default;
    SendCrew(const SendCrew&) = delete;
    SendCrew& operator=(const SendCrew&) = delete;
    ~SendCrew();
};

// Starts count threads (0: none, the relay thread does everything). False
// when they could not all be made; those made are kept.
bool startSendCrew(SendCrew& crew, int count);

// The threads of the crew besides the relay thread.
int crewSize(const SendCrew& crew);

// Runs task over jobs 0 to jobs, in shares, on the crew and on the calling
// thread, and returns when every share is done.
void runWithCrew(SendCrew& crew, std::size_t jobs, CrewTask task, void* context);

}  // namespace quorvel
