// What a receiver makes of each origin's numbers: new pieces passed on once
// and in order, gaps counted, and a number too far from the last one taken
// as the origin starting again, so that no number silences an origin.

#include "link/originSequences.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr std::uint64_t Origin = 7;
constexpr std::uint64_t Wild = std::numeric_limits<std::uint64_t>::max();

struct Step {
    std::uint64_t sequence;
    bool piece;
    bool passOn;
    std::uint64_t missed;
    bool restarted;
};

void play(OriginSequences& seen, const std::vector<Step>& steps, const char* what) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        Arrival arrival = takeArrival(seen, FrameHeader{Origin, step.sequence}, step.piece);
        EXPECT_EQ(arrival.passOn, step.passOn) << what << ", step " << i;
        EXPECT_EQ(arrival.missed, step.missed) << what << ", step " << i;
        EXPECT_EQ(arrival.restarted, step.restarted) << what << ", step " << i;
    }
}

TEST(OriginSequences, passesNewPiecesOnceInOrderAndCountsGaps) {
    OriginSequences seen;
    play(seen,
         {
             {10, true, true, 0, false},   // first heard: nothing missed before it
             {11, true, true, 0, false},
             {11, true, false, 0, false},  // again
             {15, true, true, 3, false},   // 12 to 14 never came
             {13, true, false, 0, false},  // late
             {20, false, false, 5, false}, // a mark: 16 to 20 never came
             {18, false, false, 0, false}, // an old mark
             {20, false, false, 0, false}, // the same mark
             {21, true, true, 0, false},
         },
         "chat");
}

TEST(OriginSequences, aWildNumberCannotSilenceAnOrigin) {
    OriginSequences seen;
    play(seen,
         {
             {5, true, true, 0, false},
             {Wild, false, false, 0, true},  // a forged mark
             {6, true, true, 0, true},       // the origin's next piece, far behind: it starts again
             {7, true, true, 0, false},
             {Wild, true, true, 0, true},    // a forged piece is passed on: without a key nothing tells it apart
             {8, true, true, 0, true},
         },
         "forged");
}

TEST(OriginSequences, theBoundsAreAMillionAheadAndAThousandBehind) {
    OriginSequences seen;
    play(seen,
         {
             {100, true, true, 0, false},
             {101, true, true, 0, false},
             {101 + MostSequenceJump, true, true, MostSequenceJump - 1, false},  // a gap as wide as it goes
             {102 + 2 * MostSequenceJump, true, true, 0, true},                 // one wider
             {102 + 2 * MostSequenceJump - MostLateness, true, false, 0, false}, // as late as it goes
             {101 + 2 * MostSequenceJump - MostLateness, true, true, 0, true},  // later still
         },
         "bounds");
}

TEST(OriginSequences, withTrustedNumbersAPieceFarBehindIsLeftOutNotAStart) {
    OriginSequences seen;
    seen.numbersTrusted = true;
    play(seen,
         {
             {5000, true, true, 0, false},
             {5, true, false, 0, false},  // published again, long after
             {5001, true, true, 0, false},
             {5001 + MostSequenceJump + 1, true, true, 0, true},
         },
         "keyed");
}

// A relay that has just started (its table empty) may first hear an old
// frame published again: the gap from it to where its origin stands is no
// loss. Gaps count from a place a following frame has confirmed.
TEST(OriginSequences, aFirstPlaceIsProvisionalUntilAFrameFollowsItWithoutAGap) {
    struct Story {
        const char* what;
        bool trusted;
        std::vector<Step> steps;
    };
    const std::uint64_t far = MostSequenceJump + 1;
    const std::vector<Story> stories = {
        {"an old piece published again, heard first, with the key",
         true,
         {
             {10, true, true, 0, false},   // captured when the origin stood at 10; it is at 13
             {14, true, true, 0, false},   // its next real piece: nothing missed
             {15, true, true, 0, false},   // follows: confirmed
             {17, true, true, 1, false},
         }},
        {"the same without the key", false, {{10, true, true, 0, false}, {14, true, true, 0, false},
                                             {15, true, true, 0, false}, {17, true, true, 1, false}}},
        {"an old mark heard first", true, {{10, false, false, 0, false}, {14, true, true, 0, false},
                                           {15, true, true, 0, false}, {16, false, false, 1, false}}},
        {"a next piece confirms at once", false, {{10, true, true, 0, false}, {11, true, true, 0, false},
                                                  {13, true, true, 1, false}}},
        {"a quiet origin: its mark again confirms", false, {{13, false, false, 0, false}, {13, false, false, 0, false},
                                                            {15, true, true, 1, false}}},
        {"gaps stay uncounted until a frame follows",
         true,
         {
             {10, true, true, 0, false},
             {14, true, true, 0, false},
             {16, false, false, 0, false},  // a mark past the provisional place
             {17, true, true, 0, false},    // follows the mark's number: confirmed
             {20, true, true, 2, false},
         }},
        {"a piece again or late confirms nothing",
         false,
         {
             {10, true, true, 0, false},
             {10, true, false, 0, false},
             {9, true, false, 0, false},
             {12, true, true, 0, false},
         }},
        {"an origin starting again is provisional again",
         false,
         {
             {5, true, true, 0, false},
             {6, true, true, 0, false},
             {6 + far, true, true, 0, true},
             {9 + far, true, true, 0, false},
             {10 + far, true, true, 0, false},
             {12 + far, true, true, 1, false},
         }},
    };
    for (const Story& story : stories) {
        OriginSequences seen;
        seen.numbersTrusted = story.trusted;
        play(seen, story.steps, story.what);
    }
}

TEST(OriginSequences, originsAreKeptApartAndTheTableStartsAgainWhenFull) {
    OriginSequences seen;
    EXPECT_TRUE(takeArrival(seen, FrameHeader{1, 10}, true).passOn);
    EXPECT_TRUE(takeArrival(seen, FrameHeader{2, 3}, true).passOn);
    EXPECT_FALSE(takeArrival(seen, FrameHeader{1, 9}, true).passOn);
    EXPECT_EQ(takeArrival(seen, FrameHeader{2, 4}, true).missed, 0u);
    EXPECT_EQ(takeArrival(seen, FrameHeader{2, 7}, true).missed, 2u);
    EXPECT_EQ(takeArrival(seen, FrameHeader{1, 13}, true).missed, 0u) << "1's place is still provisional";
    for (std::uint64_t origin = 3; seen.places.size() < MostOrigins; ++origin) takeArrival(seen, {origin, 1}, true);
    takeArrival(seen, FrameHeader{MostOrigins + 100, 1}, true);
    EXPECT_EQ(seen.places.size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
