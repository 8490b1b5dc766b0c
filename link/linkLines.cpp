/*
 * Turns each event of the link into one report line, handing its fixed words and values to
 * writeReportLine in pieces. Nothing here limits how often a line appears: the callers hold back
 * repeats and gather counts first.
 */
#include "link/linkLines.h"

#include "console/reportLine.h"

#include <string>

namespace quorvel {

void reportLinkUp(std::string_view server, std::string_view room) {
    writeReportLine({"Cluster link up: ", server, ", room ", room});
}

void reportLinkDown(std::string_view server) {
    writeReportLine({"Cluster link down: ", server, ", retrying"});
}

// Names no server, unlike reportLinkDown, because no connection was made that could give one.
void reportNoServerReached() {
    writeReportLine({"Cluster link down: no server reached, retrying"});
}

void reportLinkBack(std::string_view server) {
    writeReportLine({"Cluster link back: ", server});
}

void reportDropped(std::uint64_t texts) {
    // The temporary string lives until the call returns, so a view of it stays valid throughout.
    writeReportLine({"Cluster texts dropped: ", std::to_string(texts)});
}

void reportMissed(std::uint64_t texts) {
    writeReportLine({"Cluster texts missed: ", std::to_string(texts)});
}

void reportRestarted(std::uint64_t origins) {
    writeReportLine({"Cluster origins restarted: ", std::to_string(origins)});
}

void reportRefused(std::uint64_t frames) {
    writeReportLine({"Cluster frames refused: ", std::to_string(frames)});
}

void reportSlowConsumer() {
    writeReportLine({"Cluster slow consumer: the NATS client dropped texts from the room"});
}

void reportLinkError(std::string_view what) {
    writeReportLine({"Cluster link error: ", what});
}

}  // namespace quorvel
