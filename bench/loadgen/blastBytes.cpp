/*
 * Splits printable bytes among the full-speed senders, with tables by sender and by byte, against
 * which each receiver's stream is then checked byte by byte.
 */
#include "blastBytes.h"

#include "texts.h"

#include <cstring>

namespace loadgen {

BlastAlphabets makeBlastAlphabets(int senders) {
    std::string pool;
    for (char c = '!'; c <= '~'; ++c) {
        bool taken = c == TextMark || c == '\\' || std::memchr(CheckText, c, CheckTextSize) != nullptr;
        if (!taken) pool.push_back(c);
    }
    BlastAlphabets alphabets;
    alphabets.senders = senders;
    // Rounded down: 80 bytes for 3 senders give 26 each, and the 2 left over keep -1 in senderOf.
    alphabets.length = senders > 0 ? static_cast<int>(pool.size()) / senders : 0;
    alphabets.senderOf.fill(-1);
    for (int sender = 0; sender < senders && sender < MostBlastSenders; ++sender) {
        std::string& own = alphabets.bytesOf[static_cast<std::size_t>(sender)];
        auto length = static_cast<std::size_t>(alphabets.length);
        own = pool.substr(static_cast<std::size_t>(sender) * length, length);
        for (std::size_t place = 0; place < own.size(); ++place) {
            auto byte = static_cast<unsigned char>(own[place]);
            alphabets.senderOf[byte] = static_cast<signed char>(sender);
            alphabets.placeOf[byte] = static_cast<unsigned char>(place);
        }
    }
    return alphabets;
}

void tallyBlast(const BlastAlphabets& alphabets, BlastTally& tally, const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        int sender = alphabets.senderOf[byte];
        if (sender < 0) continue;
        auto index = static_cast<std::size_t>(sender);
        int place = alphabets.placeOf[byte];
        if (place != tally.nextPlace[index]) ++tally.outOfOrder;
        // Expects the successor of the byte that came, not of the one missed, so a gap counts
        // once: places 4, 7, 8 add one to outOfOrder. The length cannot be zero here, since a byte
        // has an owner only when the alphabets hold bytes.
        tally.nextPlace[index] = (place + 1) % alphabets.length;
        ++tally.bytesFrom[index];
    }
}

}  // namespace loadgen
