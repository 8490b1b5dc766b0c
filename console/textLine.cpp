#include "console/textLine.h"

#include "console/addressText.h"
#include "console/reportLine.h"

#include <atomic>
#include <string>

namespace quorvel {
namespace {

// Set before the relay thread starts; atomic only so that a change later
// (the tests make one) is no data race.
std::atomic<bool> tagging{false};

bool tagged() {
    return tagging.load(std::memory_order_relaxed);
}

}  // namespace

void tagTextLines(bool on) {
    tagging.store(on, std::memory_order_relaxed);
}

void writeClientTextLine(std::string_view receivedText, const Endpoint& sender) {
    // The address is made into text only when the line shows it.
    if (!tagged()) {
        writeTextLine({}, receivedText);
        return;
    }
    writeTextLine("Text from " + peerText(sender) + ": ", receivedText);
}

void writeRoomTextLine(std::string_view receivedText) {
    writeTextLine(tagged() ? "Text from cluster: " : "", receivedText);
}

}  // namespace quorvel
