#include "relay/backlog.h"

#include <utility>

namespace quorvel {
namespace {

// A drained backlog keeps its storage up to this size while memory is
// plentiful, so that steady chatter does not allocate for every pass.
constexpr std::size_t KeptBacklogCapacity = 16 * 1024;
constexpr std::size_t PlentifulBelow = TotalBacklogLimit / 4;
// The first storage a backlog takes: a pass's few texts fit without regrowing.
constexpr std::size_t FirstCapacity = 512;

// A string's own small buffer is no storage from the allocator.
std::size_t held(const std::string& bytes) {
    return bytes.capacity() > std::string().capacity() ? bytes.capacity() : 0;
}

// Runs a change to the backlog's storage and keeps its budget right.
template <typename Change>
void accounted(Backlog& backlog, Change change) {
    std::size_t before = held(backlog.bytes);
    change();
    if (backlog.budget != nullptr) backlog.budget->held = backlog.budget->held - before + held(backlog.bytes);
}

void forget(Backlog& backlog) {
    if (backlog.budget != nullptr) backlog.budget->held -= held(backlog.bytes);
}

// The capacity a backlog needs for length more bytes, the waiting bytes moved
// to the front first. Capacities are powers of two, so that the string takes
// exactly what is asked for, and never more than the client's limit.
std::size_t neededCapacity(const Backlog& backlog, std::size_t length) {
    std::size_t needed = backlog.size() + length;
    std::size_t capacity = backlog.bytes.capacity();
    if (needed <= capacity) return capacity;
    capacity = capacity < FirstCapacity ? FirstCapacity : 2 * capacity;
    while (capacity < needed) capacity *= 2;
    return capacity;
}

void releaseStorage(Backlog& backlog) {
    backlog.start = 0;
    bool plentiful = backlog.budget == nullptr || backlog.budget->held <= PlentifulBelow;
    bool keep = backlog.bytes.capacity() <= KeptBacklogCapacity && plentiful;
    if (keep) backlog.bytes.clear();
    else std::string().swap(backlog.bytes);
}

}  // namespace

// A moved-from backlog owns no storage and counts against no budget: the
// storage and its count go with the bytes.
Backlog::Backlog(Backlog&& other) noexcept
    : bytes(std::exchange(other.bytes, std::string())), start(std::exchange(other.start, 0)),
      budget(std::exchange(other.budget, nullptr)) {}

Backlog& Backlog::operator=(Backlog&& other) noexcept {
    if (this == &other) return *this;
    forget(*this);
    // Assigning would hand our old storage to the moved-from string.
    std::string().swap(bytes);
    bytes.swap(other.bytes);
    start = std::exchange(other.start, 0);
    budget = std::exchange(other.budget, nullptr);
    return *this;
}

Backlog::~Backlog() {
    forget(*this);
}

void attachBacklog(Backlog& backlog, BacklogBudget& budget) {
    forget(backlog);
    backlog.budget = &budget;
    backlog.budget->held += held(backlog.bytes);
}

bool backlogTakes(const Backlog& backlog, std::size_t length, bool stuck) {
    if (backlog.size() + length > SendBacklogLimit) return false;
    std::size_t capacity = neededCapacity(backlog, length);
    std::size_t owned = held(backlog.bytes);
    if (capacity <= owned) return true;  // no new storage
    std::size_t extra = capacity - owned;
    const std::size_t heldTotal = backlog.budget->held;
    if (heldTotal + extra > TotalBacklogLimit) return false;
    if (!stuck) return true;
    // A stuck reader may grow while it holds less than is still free of the
    // shared part: the more it holds, the sooner it is refused, and stuck
    // readers end up with even shares.
    constexpr std::size_t Shared = TotalBacklogLimit - KeepingUpReserve;
    return heldTotal < Shared && owned + extra <= Shared - heldTotal;
}

void appendToBacklog(Backlog& backlog, std::string_view text) {
    accounted(backlog, [&] {
        // Bytes already taken are cut off once they are half the string, or
        // when there is no room after them, so that a long-lived backlog
        // never keeps its whole history.
        bool roomAtEnd = backlog.bytes.size() + text.size() <= backlog.bytes.capacity();
        if (backlog.start > 0 && (!roomAtEnd || backlog.start >= backlog.bytes.size() / 2)) {
            backlog.bytes.erase(0, backlog.start);
            backlog.start = 0;
        }
        if (backlog.bytes.size() + text.size() > backlog.bytes.capacity()) {
            backlog.bytes.reserve(neededCapacity(backlog, text.size()));
        }
        backlog.bytes.append(text);
    });
}

void consumeBacklog(Backlog& backlog, std::size_t taken) {
    backlog.start += taken;
    if (backlog.size() == 0) accounted(backlog, [&] { releaseStorage(backlog); });
}

void emptyBacklog(Backlog& backlog) {
    accounted(backlog, [&] { releaseStorage(backlog); });
}

}  // namespace quorvel
