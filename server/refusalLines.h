#pragma once
// The lines of clients refused for a limit, bounded so that a host that keeps
// knocking can flood neither the console nor the accept loop: for each
// address at most one line a second, and at most RefusalLinesPerSecond lines
// a second in all. Refusals that get no line are counted, and the count gets
// a line of its own once a second has passed:
//
//   Client refusals not shown: N

#include "platform/endpoint.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

constexpr int RefusalLinesPerSecond = 10;

struct RefusalLines {
    struct Shown {
        AddressKey address;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Shown> shown;  // the addresses given a line in the last second
    std::uint64_t unshown = 0;
    std::chrono::steady_clock::time_point countSaid{};  // when the count last had its line
};

// One refusal: "prefix ADDRESS", or counted. Accept loop only.
void reportRefusal(RefusalLines& lines, std::string_view prefix, const Endpoint& peer,
                   std::chrono::steady_clock::time_point now);

// Writes the count of refusals without a line, if there are any and a
// second has passed since the last count. Accept loop only.
void reportUnshownRefusals(RefusalLines& lines, std::chrono::steady_clock::time_point now);

// When the count is due; the far future when there is none to say.
std::chrono::steady_clock::time_point unshownRefusalsDue(const RefusalLines& lines);

}  // namespace quorvel
