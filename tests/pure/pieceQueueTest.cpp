// The piece queue every buffer of the relay is made of: pieces in order,
// taken from the front in bytes or in pieces, whatever the cursor crosses.

#include "relay/pieceQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

std::vector<std::string> piecesOf(const PieceQueue& queue) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < pieceCount(queue); ++i) pieces.emplace_back(pieceAt(queue, i));
    return pieces;
}

PieceQueue queueOf(const std::vector<std::string>& pieces) {
    PieceQueue queue;
    for (const std::string& piece : pieces) appendPiece(queue, piece);
    return queue;
}

struct TakeCase {
    const char* title;
    std::size_t taken;                  // bytes taken from "abc", "", "defg", "hi"
    std::vector<std::string> waiting;   // the pieces left, the first maybe in part
    std::size_t waitingBytes;
};

class Taking : public ::testing::TestWithParam<TakeCase> {};

TEST_P(Taking, leavesThePiecesTheCursorHasNotPassed) {
    const TakeCase& c = GetParam();
    PieceQueue queue = queueOf({"abc", "", "defg", "hi"});
    consumeBytes(queue, c.taken);
    EXPECT_EQ(piecesOf(queue), c.waiting);
    EXPECT_EQ(waitingBytes(queue), c.waitingBytes);
    // Compacted, the same pieces wait.
    compactQueue(queue);
    EXPECT_EQ(piecesOf(queue), c.waiting);
    EXPECT_EQ(queue.start, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Taking,
                         ::testing::Values(TakeCase{"Nothing", 0, {"abc", "", "defg", "hi"}, 9},
                                           TakeCase{"IntoTheFirst", 2, {"c", "", "defg", "hi"}, 7},
                                           TakeCase{"TheFirstAndTheEmptyOne", 3, {"defg", "hi"}, 6},
                                           TakeCase{"IntoTheThird", 5, {"fg", "hi"}, 4},
                                           TakeCase{"All", 9, {}, 0},
                                           TakeCase{"MoreThanAll", 20, {}, 0}),
                         [](const ::testing::TestParamInfo<TakeCase>& c) { return std::string(c.param.title); });

TEST(PieceQueue, takesWholePiecesAndKeepsTheFirstOnes) {
    PieceQueue queue = queueOf({"one", "two", "three", "four"});
    consumePieces(queue, 1);
    EXPECT_EQ(piecesOf(queue), (std::vector<std::string>{"two", "three", "four"}));
    EXPECT_EQ(pieceOffset(queue, 2), 8u);
    keepPieces(queue, 2);
    EXPECT_EQ(piecesOf(queue), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(waitingBytes(queue), 8u);
    // At least one is kept, even when none is asked for.
    keepPieces(queue, 0);
    EXPECT_EQ(piecesOf(queue), (std::vector<std::string>{"two"}));
}

TEST(PieceQueue, bytesWithoutAnEndAreNoPieceYet) {
    PieceQueue queue;
    appendBytes(queue, "par");
    appendBytes(queue, "tial");
    EXPECT_EQ(pieceCount(queue), 0u);
    EXPECT_TRUE(bytesSinceLastPiece(queue));
    endPiece(queue);
    EXPECT_EQ(piecesOf(queue), std::vector<std::string>{"partial"});
    EXPECT_FALSE(bytesSinceLastPiece(queue));
}

TEST(PieceQueue, storageIsExactlyWhatWasReservedAndGoesBackWhenLarge) {
    PieceQueue queue;
    reserveQueue(queue, 4096, 16);
    EXPECT_EQ(queueStorage(queue), 4096u + 16 * sizeof(std::uint32_t));
    appendPiece(queue, std::string(100, 'x'));
    clearQueue(queue, 8192, 64);
    EXPECT_EQ(queue.bytes.capacity(), 4096u) << "small storage is kept";
    reserveQueue(queue, 1 << 20, 16);
    clearQueue(queue, 8192, 64);
    EXPECT_EQ(queueStorage(queue), 16 * sizeof(std::uint32_t)) << "large storage goes back";
    // Moved into smaller storage, what waits stays as it was.
    queue = queueOf({"keep", "these"});
    consumeBytes(queue, 2);
    moveToStorage(queue, 64, 4);
    EXPECT_EQ(piecesOf(queue), (std::vector<std::string>{"ep", "these"}));
    EXPECT_EQ(queue.bytes.capacity(), 64u);
}

TEST(PieceQueue, growsInPowersOfTwoFromItsLeast) {
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 512}, {512, 512}, {513, 1024}, {5000, 8192}};
    for (auto [needed, grown] : cases) EXPECT_EQ(grownCapacity(0, needed, 512), grown) << needed;
    EXPECT_EQ(grownCapacity(4096, 3000, 512), 4096u) << "enough already";
}

}  // namespace
}  // namespace quorvel::testing
