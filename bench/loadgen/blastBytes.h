#pragma once
// The bytes of the full-speed senders. Each sender cycles through an
// alphabet of its own, so that a receiver can tell whose a byte is and
// whether it is the one that comes next from that sender: every byte, in
// order, whatever pieces the relay cuts and interleaves.

#include <array>
#include <cstddef>
#include <string>

namespace loadgen {

constexpr int MostBlastSenders = 40;

struct BlastAlphabets {
    int senders = 0;
    int length = 0;  // of each sender's alphabet
    std::array<std::string, MostBlastSenders> bytesOf;
    std::array<signed char, 256> senderOf{};   // -1: no blast byte
    std::array<unsigned char, 256> placeOf{};  // in its sender's alphabet
};

// Printable ASCII without the text mark, the backslash (which the relay's
// console shows escaped) and the check text's bytes, shared out among the
// senders; at most 40 of them, so that each has two bytes at least.
BlastAlphabets makeBlastAlphabets(int senders);

// What one receiver got of the blast: bytes per sender, and how many came out
// of their sender's order.
struct BlastTally {
    std::array<long long, MostBlastSenders> bytesFrom{};
    std::array<int, MostBlastSenders> nextPlace{};
    long long outOfOrder = 0;
};

void tallyBlast(const BlastAlphabets& alphabets, BlastTally& tally, const char* bytes, std::size_t length);

}  // namespace loadgen
