#pragma once
// Bytes in pieces, one after the other, taken from the front: the texts of a
// pass, what waits for a reader that is behind, what comes from the other
// relays of the room and what goes to them. The storage is a vector's,
// which holds exactly what is reserved, so that a bound on it is exact.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

struct PieceQueue {
    std::vector<char> bytes;          // from start on: not yet taken
    std::size_t start = 0;            // the cursor
    std::vector<std::uint32_t> ends;  // where the pieces end in bytes, from first on
    std::size_t first = 0;            // the first piece not wholly taken
};

inline std::size_t waitingBytes(const PieceQueue& queue) {
    return queue.bytes.size() - queue.start;
}

inline const char* waitingData(const PieceQueue& queue) {
    return queue.bytes.data() + queue.start;
}

// The pieces not wholly taken, and each of them (index 0 is the first).
inline std::size_t pieceCount(const PieceQueue& queue) {
    return queue.ends.size() - queue.first;
}
// Where a piece begins in the bytes waiting (0 for the first).
inline std::size_t pieceOffset(const PieceQueue& queue, std::size_t index) {
    std::size_t at = queue.first + index;
    std::size_t begins = at == 0 ? 0 : queue.ends[at - 1];
    return (begins > queue.start ? begins : queue.start) - queue.start;
}
inline std::string_view pieceAt(const PieceQueue& queue, std::size_t index) {
    std::size_t begins = queue.start + pieceOffset(queue, index);
    return std::string_view(queue.bytes.data() + begins, queue.ends[queue.first + index] - begins);
}

// Bytes at the end, of a piece not yet ended.
inline void appendBytes(PieceQueue& queue, std::string_view bytes) {
    queue.bytes.insert(queue.bytes.end(), bytes.begin(), bytes.end());
}
// The bytes appended since the last piece ended are a piece (an empty one,
// if there are none).
inline void endPiece(PieceQueue& queue) {
    queue.ends.push_back(static_cast<std::uint32_t>(queue.bytes.size()));
}
inline void appendPiece(PieceQueue& queue, std::string_view piece) {
    appendBytes(queue, piece);
    endPiece(queue);
}
// Whether bytes were appended since the last piece ended.
inline bool bytesSinceLastPiece(const PieceQueue& queue) {
    std::size_t lastEnd = queue.ends.size() == queue.first ? queue.start : queue.ends.back();
    return queue.bytes.size() > lastEnd;
}

// The cursor moves on by taken bytes; the pieces wholly taken are gone.
void consumeBytes(PieceQueue& queue, std::size_t taken);
// The first count pieces are taken.
void consumePieces(PieceQueue& queue, std::size_t count);
// Keeps the first count pieces waiting (at least one) and drops the rest.
void keepPieces(PieceQueue& queue, std::size_t count);

// What was taken leaves the storage: the rest moves to the front.
void compactQueue(PieceQueue& queue);

// Storage for at least bytes bytes and pieces pieces waiting, exactly that
// when it must grow; what was taken goes first when they would not fit
// behind it.
void reserveQueue(PieceQueue& queue, std::size_t bytes, std::size_t pieces);

// The smallest power of two from least on that is at least needed, or
// capacity when that is enough already.
inline std::size_t grownCapacity(std::size_t capacity, std::size_t needed, std::size_t least) {
    if (needed <= capacity) return capacity;
    std::size_t grown = least;
    while (grown < needed) grown *= 2;
    return grown;
}

// The storage the queue holds: what it took from the allocator.
inline std::size_t queueStorage(const PieceQueue& queue) {
    return queue.bytes.capacity() + queue.ends.capacity() * sizeof(std::uint32_t);
}

// Empties the queue; storage of up to keptBytes bytes and keptPieces piece
// ends stays for the next pieces, more goes back.
void clearQueue(PieceQueue& queue, std::size_t keptBytes, std::size_t keptPieces);

// Moves what waits into storage of exactly bytes bytes and pieces piece
// ends, so that storage a queue no longer needs goes back.
void moveToStorage(PieceQueue& queue, std::size_t bytes, std::size_t pieces);

}  // namespace quorvel
