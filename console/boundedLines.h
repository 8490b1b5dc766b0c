#pragma once
// Lines about clients that a host can make the server write at will (its
// refusals, its handshakes that fail), bounded so that a host that keeps
// knocking can flood neither the console nor the thread that writes them: for
// each address at most one line a second, and at most BoundedLinesPerSecond
// lines a second in all. Lines left out are counted, and the count gets a
// line of its own once a second has passed, the count after its prefix:
//
//   Client refusals not shown: N

#include "platform/endpoint.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

constexpr int BoundedLinesPerSecond = 10;

struct BoundedLines {
    explicit BoundedLines(std::string_view prefix) : countPrefix(prefix) {}

    std::string_view countPrefix;  // of the count's line, such as "Client refusals not shown: "
    struct Shown {
        AddressKey address;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Shown> shown;  // the addresses given a line in the last second
    std::uint64_t unshown = 0;
    std::chrono::steady_clock::time_point countSaid{};  // when the count last had its line
};

// One line, "prefix ADDRESS", or counted. One thread per set of lines.
void writeBoundedLine(BoundedLines& lines, std::string_view prefix, const Endpoint& peer,
                      std::chrono::steady_clock::time_point now);

// Whether a line about what key stands for (an address, or one key for
// lines about nothing in particular) may be written now; when not, it is
// counted. The caller writes the line.
bool boundedLineDue(BoundedLines& lines, const AddressKey& key, std::chrono::steady_clock::time_point now);

// Writes the count of lines left out, if there are any and a second has
// passed since the last count.
void writeUnshownCount(BoundedLines& lines, std::chrono::steady_clock::time_point now);

// When the count is due; the far future when there is none to say.
std::chrono::steady_clock::time_point unshownCountDue(const BoundedLines& lines);

}  // namespace quorvel
