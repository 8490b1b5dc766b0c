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

// The capacity a backlog needs for length more bytes, the waiting bytes moved
// to the front first. Capacities are powers of two, doubling as they grow,
// and never more than the client's limit needs.
std::size_t neededCapacity(const Backlog& backlog, std::size_t length) {
    const std::size_t capacity = backlog.queue.bytes.capacity();
    const std::size_t needed = backlog.size() + length;
    if (needed <= capacity) return capacity;
    return std::max(grownCapacity(0, needed, FirstCapacity), capacity < FirstCapacity ? FirstCapacity : 2 * capacity);
}

void releaseStorage(Backlog& backlog) {
    bool plentiful = backlog.budget == nullptr || backlog.budget->held <= PlentifulBelow;
    clearQueue(backlog.queue, plentiful ? KeptWhilePlentiful : KeptWhenShort, KeptBatchEnds);
}

}  // namespace

// A moved-from backlog owns no storage and counts against no budget: the
// storage and its count go with the bytes.
Backlog::Backlog(Backlog&& other) noexcept
    : queue(std::exchange(other.queue, PieceQueue())), budget(std::exchange(other.budget, nullptr)) {}

Backlog& Backlog::operator=(Backlog&& other) noexcept {
    if (this == &other) return *this;
    forget(*this);
    queue = std::exchange(other.queue, PieceQueue());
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
    return queueStorage(backlog.queue);
}

bool makeRoom(Backlog& backlog, std::size_t length, const ReaderStanding& standing) {
    if (backlog.size() + length > SendBacklogLimit) return false;
    const std::size_t capacity = neededCapacity(backlog, length);
    const std::size_t owned = backlog.queue.bytes.capacity();
    if (capacity <= owned) return true;  // no new storage
    const std::size_t extra = capacity - owned;
    BacklogBudget& budget = *backlog.budget;
    std::size_t seen = budget.held.load();
    do {
        if (!mayHold(budget, heldBy(backlog), isBehind(backlog), seen, extra, standing)) return false;
    } while (!budget.held.compare_exchange_weak(seen, seen + extra));
    // Claimed: taken now, counted already. The batch ends grow as batches
    // end, counted then.
    reserveQueue(backlog.queue, capacity, 0);
    return true;
}

void appendToBacklog(Backlog& backlog, std::string_view text) {
    if (text.empty()) return;
    accounted(backlog, [&] {
        // Bytes already taken are cut off once they are half the storage, or
        // when there is no room after them, so that a long-lived backlog
        // never keeps its whole history.
        PieceQueue& queue = backlog.queue;
        bool roomAtEnd = queue.bytes.size() + text.size() <= queue.bytes.capacity();
        if (queue.start > 0 && (!roomAtEnd || queue.start >= queue.bytes.size() / 2)) compactQueue(queue);
        if (queue.bytes.size() + text.size() > queue.bytes.capacity()) {
            reserveQueue(queue, neededCapacity(backlog, text.size()), 0);
        }
        appendBytes(queue, text);
    });
}

void endBatch(Backlog& backlog) {
    if (!bytesSinceLastPiece(backlog.queue)) return;
    accounted(backlog, [&] { endPiece(backlog.queue); });
}

void consumeBacklog(Backlog& backlog, std::size_t taken) {
    if (taken >= backlog.size()) {
        accounted(backlog, [&] { releaseStorage(backlog); });
        return;
    }
    consumeBytes(backlog.queue, taken);
}

void emptyBacklog(Backlog& backlog) {
    accounted(backlog, [&] { releaseStorage(backlog); });
}

std::size_t shedBacklog(Backlog& backlog, std::size_t most) {
    const PieceQueue& queue = backlog.queue;
    const std::size_t batches = pieceCount(queue);
    if (batches == 0) return 0;
    // The oldest batch stays; then each next one while the storage fits.
    std::size_t kept = 1;
    while (kept < batches) {
        std::size_t size = pieceOffset(queue, kept) + pieceAt(queue, kept).size();
        if (grownCapacity(0, size, FirstCapacity) + (kept + 1) * sizeof(std::uint32_t) > most) break;
        ++kept;
    }
    const std::size_t keptBytes = pieceOffset(queue, kept - 1) + pieceAt(queue, kept - 1).size();
    if (keptBytes >= backlog.size()) return 0;
    accounted(backlog, [&] {
        keepPieces(backlog.queue, kept);
        moveToStorage(backlog.queue, grownCapacity(0, keptBytes, FirstCapacity), kept);
    });
    return batches - kept;
}

}  // namespace quorvel
