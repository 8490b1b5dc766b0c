#include "console/boundedLines.h"

#include "console/addressText.h"
#include "console/reportLine.h"

#include <algorithm>
#include <string>

namespace quorvel {
namespace {

constexpr std::chrono::seconds Spacing{1};

void forgetOld(BoundedLines& lines, std::chrono::steady_clock::time_point now) {
    auto old = [&](const BoundedLines::Shown& shown) { return now - shown.at >= Spacing; };
    lines.shown.erase(std::remove_if(lines.shown.begin(), lines.shown.end(), old), lines.shown.end());
}

bool shownLately(const BoundedLines& lines, const AddressKey& address) {
    return std::any_of(lines.shown.begin(), lines.shown.end(),
                       [&](const BoundedLines::Shown& shown) { return shown.address == address; });
}

}  // namespace

std::chrono::steady_clock::time_point unshownCountDue(const BoundedLines& lines) {
    return lines.unshown == 0 ? std::chrono::steady_clock::time_point::max() : lines.countSaid + Spacing;
}

void writeUnshownCount(BoundedLines& lines, std::chrono::steady_clock::time_point now) {
    if (lines.unshown == 0 || now - lines.countSaid < Spacing) return;
    writeReportLine({lines.countPrefix, std::to_string(lines.unshown)});
    lines.unshown = 0;
    lines.countSaid = now;
}

bool boundedLineDue(BoundedLines& lines, const AddressKey& key, std::chrono::steady_clock::time_point now) {
    forgetOld(lines, now);
    bool due = !shownLately(lines, key) && lines.shown.size() < static_cast<std::size_t>(BoundedLinesPerSecond);
    if (!due) {
        // A new run of lines left out: its count comes a second on.
        if (lines.unshown == 0 && now - lines.countSaid >= Spacing) lines.countSaid = now;
        ++lines.unshown;
        writeUnshownCount(lines, now);
        return false;
    }
    writeUnshownCount(lines, now);
    lines.shown.push_back(BoundedLines::Shown{key, now});
    return true;
}

void writeBoundedLine(BoundedLines& lines, std::string_view prefix, const Endpoint& peer,
                      std::chrono::steady_clock::time_point now) {
    if (boundedLineDue(lines, addressKey(peer), now)) writeReportLine({prefix, peerText(peer)});
}

}  // namespace quorvel
