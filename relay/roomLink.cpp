#include "relay/roomLink.h"

#include "relay/passLog.h"
#include "relay/relayLoop.h"

#include <algorithm>

namespace quorvel {
namespace {

// What a drained inbox keeps; a flood's storage goes back.
constexpr std::size_t KeptInboxBytes = 64 * 1024;

// The taken pieces go: what waits moves to the front.
void compact(RoomInbox& inbox) {
    if (inbox.readAt == 0 && inbox.nextPiece == 0) return;
    const auto shift = static_cast<std::uint32_t>(inbox.readAt);
    inbox.bytes.erase(inbox.bytes.begin(), inbox.bytes.begin() + static_cast<std::ptrdiff_t>(inbox.readAt));
    inbox.ends.erase(inbox.ends.begin(), inbox.ends.begin() + static_cast<std::ptrdiff_t>(inbox.nextPiece));
    for (std::uint32_t& end : inbox.ends) end -= shift;
    inbox.readAt = 0;
    inbox.nextPiece = 0;
}

std::size_t grown(std::size_t capacity, std::size_t needed, std::size_t least) {
    if (needed <= capacity) return capacity;
    capacity = std::max(capacity, least);
    while (capacity < needed) capacity *= 2;
    return capacity;
}

// Grows the storage for one more piece, unless that would pass the bound.
bool makeRoom(RoomInbox& inbox, std::size_t length) {
    if (inbox.readAt > 0 && (inbox.readAt >= inbox.bytes.size() / 2 ||
                             inbox.bytes.size() + length > inbox.bytes.capacity())) {
        compact(inbox);
    }
    const std::size_t needed = inbox.bytes.size() + length;
    std::size_t ends = grown(inbox.ends.capacity(), inbox.ends.size() + 1, 256);
    std::size_t endsStorage = ends * sizeof(std::uint32_t);
    if (endsStorage >= RemoteInboxLimit) return false;
    // The last growth takes what the bound leaves, not a whole doubling.
    std::size_t bytes = std::min(grown(inbox.bytes.capacity(), needed, 4096), RemoteInboxLimit - endsStorage);
    if (bytes < needed) return false;
    inbox.bytes.reserve(bytes);
    inbox.ends.reserve(ends);
    return true;
}

void releaseWhenDrained(RoomInbox& inbox) {
    if (inbox.nextPiece < inbox.ends.size()) return;
    inbox.readAt = 0;
    inbox.nextPiece = 0;
    if (inbox.bytes.capacity() > KeptInboxBytes) {
        std::vector<char>().swap(inbox.bytes);
        std::vector<std::uint32_t>().swap(inbox.ends);
        return;
    }
    inbox.bytes.clear();
    inbox.ends.clear();
}

}  // namespace

std::size_t inboxStorage(const RoomInbox& inbox) {
    return inbox.bytes.capacity() + inbox.ends.capacity() * sizeof(std::uint32_t);
}

bool handOverRemotePiece(RelayLoop& relay, std::string_view piece) {
    RoomInbox& inbox = relay.inbox;
    {
        std::lock_guard<std::mutex> lock(inbox.inboxLock);
        if (!makeRoom(inbox, piece.size())) return false;
        inbox.bytes.insert(inbox.bytes.end(), piece.begin(), piece.end());
        inbox.ends.push_back(static_cast<std::uint32_t>(inbox.bytes.size()));
    }
    wakeWatcher(relay.watch);
    return true;
}

bool takeRemotePieces(RoomInbox& inbox, PassLog& log, std::size_t most) {
    std::lock_guard<std::mutex> lock(inbox.inboxLock);
    std::size_t taken = 0;
    while (taken < most && inbox.nextPiece < inbox.ends.size()) {
        std::size_t end = inbox.ends[inbox.nextPiece++];
        addPiece(log, nullptr, std::string_view(inbox.bytes.data() + inbox.readAt, end - inbox.readAt));
        inbox.readAt = end;
        ++taken;
    }
    releaseWhenDrained(inbox);
    return inbox.nextPiece < inbox.ends.size();
}

}  // namespace quorvel
