#include "relay/pieceQueue.h"

#include <algorithm>
#include <utility>

namespace quorvel {

void consumeBytes(PieceQueue& queue, std::size_t taken) {
    queue.start = std::min(queue.start + taken, queue.bytes.size());
    while (queue.first < queue.ends.size() && queue.ends[queue.first] <= queue.start) ++queue.first;
}

void consumePieces(PieceQueue& queue, std::size_t count) {
    if (count == 0) return;
    queue.first += count;
    queue.start = std::max<std::size_t>(queue.start, queue.ends[queue.first - 1]);
}

void keepPieces(PieceQueue& queue, std::size_t count) {
    std::size_t kept = queue.first + std::max<std::size_t>(count, 1);
    if (kept >= queue.ends.size()) return;
    queue.bytes.resize(queue.ends[kept - 1]);
    queue.ends.resize(kept);
}

void compactQueue(PieceQueue& queue) {
    if (queue.start == 0 && queue.first == 0) return;
    const auto shift = static_cast<std::uint32_t>(queue.start);
    queue.bytes.erase(queue.bytes.begin(), queue.bytes.begin() + static_cast<std::ptrdiff_t>(queue.start));
    queue.ends.erase(queue.ends.begin(), queue.ends.begin() + static_cast<std::ptrdiff_t>(queue.first));
    for (std::uint32_t& end : queue.ends) end -= shift;
    queue.start = 0;
    queue.first = 0;
}

void reserveQueue(PieceQueue& queue, std::size_t bytes, std::size_t pieces) {
    bool fitsBehindTaken = queue.start + bytes <= queue.bytes.capacity() && queue.first + pieces <= queue.ends.capacity();
    if (!fitsBehindTaken) compactQueue(queue);
    if (bytes > queue.bytes.capacity()) queue.bytes.reserve(bytes);
    if (pieces > queue.ends.capacity()) queue.ends.reserve(pieces);
}

void clearQueue(PieceQueue& queue, std::size_t keptBytes, std::size_t keptPieces) {
    queue.start = 0;
    queue.first = 0;
    if (queue.bytes.capacity() <= keptBytes) queue.bytes.clear();
    else std::vector<char>().swap(queue.bytes);
    if (queue.ends.capacity() <= keptPieces) queue.ends.clear();
    else std::vector<std::uint32_t>().swap(queue.ends);
}

void moveToStorage(PieceQueue& queue, std::size_t bytes, std::size_t pieces) {
    PieceQueue moved;
    moved.bytes.reserve(std::max(bytes, waitingBytes(queue)));
    moved.bytes.assign(queue.bytes.begin() + static_cast<std::ptrdiff_t>(queue.start), queue.bytes.end());
    moved.ends.reserve(std::max(pieces, pieceCount(queue)));
    const auto shift = static_cast<std::uint32_t>(queue.start);
    for (std::size_t i = queue.first; i < queue.ends.size(); ++i) moved.ends.push_back(queue.ends[i] - shift);
    queue = std::move(moved);
}

}  // namespace quorvel
