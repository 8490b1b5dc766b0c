#include "relay/sendCrew.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace quorvel {
namespace {

// Each thread takes this many shares of a pass's work, so that one that is
// held up (a send that runs a receiver's whole TCP input) leaves its others
// to the rest.
constexpr std::size_t SharesPerThread = 4;

// Takes the next share, holding the lock; false when none is left.
bool takeShare(SendCrew& crew, std::size_t& first, std::size_t& last) {
    if (crew.next >= crew.jobs) return false;
    first = crew.next;
    last = std::min(crew.jobs, first + crew.share);
    crew.next = last;
    return true;
}

// Does shares of the work until none is left. Called holding the lock,
// which it lets go while it works.
void workShares(SendCrew& crew, std::unique_lock<std::mutex>& guard, int worker) {
    std::size_t first = 0, last = 0;
    while (takeShare(crew, first, last)) {
        CrewTask task = crew.task;
        void* context = crew.context;
        guard.unlock();
        task(context, first, last, worker);
        guard.lock();
    }
}

void crewThread(SendCrew& crew, int worker) {
    std::unique_lock<std::mutex> guard(crew.lock);
    std::uint64_t seen = 0;
    for (;;) {
        crew.workCame.wait(guard, [&] { return crew.ending || crew.round != seen; });
        if (crew.ending) return;
        seen = crew.round;
        workShares(crew, guard, worker);
        if (--crew.busy == 0) crew.workDone.notify_one();
    }
}

}  // namespace

SendCrew::~SendCrew() {
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = true;
    }
    workCame.notify_all();
    for (std::thread& thread : threads) thread.join();
}

bool startSendCrew(SendCrew& crew, int count) {
    for (int i = 0; i < count; ++i) {
        try {
            crew.threads.emplace_back(crewThread, std::ref(crew), i + 1);
        } catch (const std::system_error&) {
            return false;
        }
    }
    return true;
}

int crewSize(const SendCrew& crew) {
    return static_cast<int>(crew.threads.size());
}

void runWithCrew(SendCrew& crew, std::size_t jobs, CrewTask task, void* context) {
    const std::size_t threads = crew.threads.size() + 1;
    std::unique_lock<std::mutex> guard(crew.lock);
    crew.task = task;
    crew.context = context;
    crew.jobs = jobs;
    crew.share = std::max<std::size_t>(1, jobs / (threads * SharesPerThread));
    crew.next = 0;
    crew.busy = static_cast<int>(crew.threads.size());
    ++crew.round;
    crew.workCame.notify_all();
    workShares(crew, guard, 0);
    crew.workDone.wait(guard, [&] { return crew.busy == 0; });
    crew.task = nullptr;
    crew.context = nullptr;
}

}  // namespace quorvel
