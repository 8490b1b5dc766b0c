#include "relay/backlog.h"

#include <algorithm>
#include <utility>

namespace quorvel {
namespace {

// A drained backlog keeps this much storage even when memory is short, so
// that a reader that now and then falls a little behind does not allocate
// for every pass; while memory is plentiful, up to KeptWhilePlentiful.
constexpr std::size_t KeptWhenShort = 4 * 1024;
constexpr std::size_t KeptWhilePlentiful = 16 * 1024;
constexpr std::size_t PlentifulBelow = TotalBacklogLimit / 4;
// The first storage a backlog takes: a pass's few texts fit without regrowing.
constexpr std::size_t FirstCapacity = 512;
// A drained backlog keeps room for this many batch ends.
constexpr std::size_t KeptBatchEnds = 64;

// A string's own small buffer is no storage from the allocator.
std::size_t stringHeld(const std::string& bytes) {
    return bytes.capacity() > std::string().capacity() ? bytes.capacity() : 0;
}

bool isBehind(const Backlog& backlog) {
    return backlog.size() > 0;
}

void count(Backlog& backlog, std::size_t held, bool behind) {
    if (backlog.budget == nullptr) return;
    backlog.budget->held += held;
    if (behind) ++backlog.budget->behind;
}

void forget(Backlog& backlog) {
    if (backlog.budget == nullptr) return;
    backlog.budget->held -= heldBy(backlog);
    if (isBehind(backlog)) --backlog.budget->behind;
}

// Runs a change to the backlog and keeps its budget right: what it took or
// gave back, and whether its reader is behind. Only the difference reaches
// the budget, so that others never see it lower than it is.
template <typename Change>
void accounted(Backlog& backlog, Change change) {
    const std::size_t heldBefore = heldBy(backlog);
    const bool behindBefore = isBehind(backlog);
    change();
    if (backlog.budget == nullptr) return;
    const std::size_t heldAfter = heldBy(backlog);
    if (heldAfter > heldBefore) backlog.budget->held += heldAfter - heldBefore;
    else backlog.budget->held -= heldBefore - heldAfter;
    const bool behindAfter = isBehind(backlog);
    if (behindAfter && !behindBefore) ++backlog.budget->behind;
    if (behindBefore && !behindAfter) --backlog.budget->behind;
}

std::size_t powerOfTwoFor(std::size_t needed) {
    std::size_t capacity = FirstCapacity;
    while (capacity < needed) capacity *= 2;
    return capacity;
}

// The capacity a backlog needs for length more bytes, the waiting bytes moved
// to the front first. Capacities are powers of two, so that the string takes
// exactly what is asked for, and never more than the client's limit.
std::size_t neededCapacity(const Backlog& backlog, std::size_t length) {
    std::size_t needed = backlog.size() + length;
    std::size_t capacity = backlog.bytes.capacity();
    if (needed <= capacity) return capacity;
    return std::max(powerOfTwoFor(needed), capacity < FirstCapacity ? FirstCapacity : 2 * capacity);
}

// Moves the waiting bytes to the front, and their batch ends with them.
void compact(Backlog& backlog) {
    if (backlog.start == 0) return;
    const auto shift = static_cast<std::uint32_t>(backlog.start);
    backlog.bytes.erase(0, backlog.start);
    backlog.batchEnds.erase(backlog.batchEnds.begin(),
                            backlog.batchEnds.begin() + static_cast<std::ptrdiff_t>(backlog.firstBatch));
    for (std::uint32_t& end : backlog.batchEnds) end -= shift;
    backlog.firstBatch = 0;
    backlog.start = 0;
}

void releaseStorage(Backlog& backlog) {
    backlog.start = 0;
    backlog.firstBatch = 0;
    bool plentiful = backlog.budget == nullptr || backlog.budget->held <= PlentifulBelow;
    std::size_t kept = plentiful ? KeptWhilePlentiful : KeptWhenShort;
    if (backlog.bytes.capacity() <= kept) backlog.bytes.clear();
    else std::string().swap(backlog.bytes);
    if (backlog.batchEnds.capacity() <= KeptBatchEnds) backlog.batchEnds.clear();
    else std::vector<std::uint32_t>().swap(backlog.batchEnds);
}

}  // namespace

// A moved-from backlog owns no storage and counts against no budget: the
// storage and its count go with the bytes.
Backlog::Backlog(Backlog&& other) noexcept
    : bytes(std::exchange(other.bytes, std::string())), start(std::exchange(other.start, 0)),
      batchEnds(std::exchange(other.batchEnds, {})), firstBatch(std::exchange(other.firstBatch, 0)),
      budget(std::exchange(other.budget, nullptr)) {}

Backlog& Backlog::operator=(Backlog&& other) noexcept {
    if (this == &other) return *this;
    forget(*this);
    // Assigning would hand our old storage to the moved-from string.
    std::string().swap(bytes);
    bytes.swap(other.bytes);
    start = std::exchange(other.start, 0);
    std::vector<std::uint32_t>().swap(batchEnds);
    batchEnds.swap(other.batchEnds);
    firstBatch = std::exchange(other.firstBatch, 0);
    budget = std::exchange(other.budget, nullptr);
    return *this;
}

Backlog::~Backlog() {
    forget(*this);
}

void attachBacklog(Backlog& backlog, BacklogBudget& budget) {
    forget(backlog);
    backlog.budget = &budget;
    count(backlog, heldBy(backlog), isBehind(backlog));
}

std::size_t heldBy(const Backlog& backlog) {
    return stringHeld(backlog.bytes) + backlog.batchEnds.capacity() * sizeof(std::uint32_t);
}

std::size_t fairShare(std::size_t behind) {
    return SharedBacklogPart / std::max<std::size_t>(behind, 1);
}

std::size_t fairShare(const BacklogBudget& budget) {
    return fairShare(budget.behind.load());
}

namespace {

// Whether the budget's rules let a backlog that holds owned take extra more,
// the budget holding held.
bool allowed(const Backlog& backlog, std::size_t held, std::size_t extra, const ReaderStanding& standing) {
    if (held + extra > TotalBacklogLimit) return false;
    if (standing.fallingBehind) return true;
    // The reserve is for readers that read.
    bool reading = standing.recentlyTaken > 0;
    if (!reading && held + extra > SharedBacklogPart) return false;
    if (held + extra <= ShortOfMemoryAbove) return true;
    // One more reader behind, if this one is not yet: its share counts it.
    std::size_t behind = backlog.budget->behind.load() + (isBehind(backlog) ? 0 : 1);
    return heldBy(backlog) + extra <= fairShare(behind) + standing.recentlyTaken;
}

}  // namespace

bool makeRoom(Backlog& backlog, std::size_t length, const ReaderStanding& standing) {
    if (backlog.size() + length > SendBacklogLimit) return false;
    const std::size_t capacity = neededCapacity(backlog, length);
    const std::size_t owned = stringHeld(backlog.bytes);
    if (capacity <= owned) return true;  // no new storage
    const std::size_t extra = capacity - owned;
    std::atomic<std::size_t>& held = backlog.budget->held;
    std::size_t seen = held.load();
    do {
        if (!allowed(backlog, seen, extra, standing)) return false;
    } while (!held.compare_exchange_weak(seen, seen + extra));
    // Claimed: taken now, counted already.
    if (backlog.start > 0) compact(backlog);
    backlog.bytes.reserve(capacity);
    return true;
}

void appendToBacklog(Backlog& backlog, std::string_view text) {
    if (text.empty()) return;
    accounted(backlog, [&] {
        // Bytes already taken are cut off once they are half the string, or
        // when there is no room after them, so that a long-lived backlog
        // never keeps its whole history.
        bool roomAtEnd = backlog.bytes.size() + text.size() <= backlog.bytes.capacity();
        if (backlog.start > 0 && (!roomAtEnd || backlog.start >= backlog.bytes.size() / 2)) compact(backlog);
        if (backlog.bytes.size() + text.size() > backlog.bytes.capacity()) {
            backlog.bytes.reserve(neededCapacity(backlog, text.size()));
        }
        backlog.bytes.append(text);
    });
}

void endBatch(Backlog& backlog) {
    const auto end = static_cast<std::uint32_t>(backlog.bytes.size());
    std::vector<std::uint32_t>& ends = backlog.batchEnds;
    bool newBytes = ends.size() == backlog.firstBatch ? backlog.size() > 0 : ends.back() < end;
    if (!newBytes) return;
    accounted(backlog, [&] { ends.push_back(end); });
}

void consumeBacklog(Backlog& backlog, std::size_t taken) {
    if (taken >= backlog.size()) {
        accounted(backlog, [&] { releaseStorage(backlog); });
        return;
    }
    backlog.start += taken;
    std::vector<std::uint32_t>& ends = backlog.batchEnds;
    while (backlog.firstBatch < ends.size() && ends[backlog.firstBatch] <= backlog.start) ++backlog.firstBatch;
}

void emptyBacklog(Backlog& backlog) {
    accounted(backlog, [&] { releaseStorage(backlog); });
}

bool shedBacklog(Backlog& backlog, std::size_t most) {
    const std::vector<std::uint32_t>& ends = backlog.batchEnds;
    if (backlog.firstBatch >= ends.size()) return false;
    // The oldest batch stays; then each next one while the storage fits.
    std::size_t kept = backlog.firstBatch;
    while (kept + 1 < ends.size()) {
        std::size_t size = ends[kept + 1] - backlog.start;
        std::size_t batches = kept + 2 - backlog.firstBatch;
        if (powerOfTwoFor(size) + batches * sizeof(std::uint32_t) > most) break;
        ++kept;
    }
    const std::size_t keptEnd = ends[kept];
    if (keptEnd >= backlog.bytes.size()) return false;
    accounted(backlog, [&] {
        std::string smaller;
        smaller.reserve(powerOfTwoFor(keptEnd - backlog.start));
        smaller.append(backlog.bytes, backlog.start, keptEnd - backlog.start);
        std::vector<std::uint32_t> keptEnds;
        const auto shift = static_cast<std::uint32_t>(backlog.start);
        for (std::size_t i = backlog.firstBatch; i <= kept; ++i) keptEnds.push_back(ends[i] - shift);
        backlog.bytes.swap(smaller);
        backlog.batchEnds.swap(keptEnds);
        backlog.start = 0;
        backlog.firstBatch = 0;
    });
    return true;
}

}  // namespace quorvel
