// Quorvel: a chat relay. Every text one client sends goes, unchanged, to every
// other connected client; the console shows the operator what happens.

#include "console/reportLine.h"
#include "console/textLine.h"
#include "link/clusterLink.h"
#include "platform/process.h"
#include "relay/admission.h"
#include "relay/relayLoop.h"
#include "relay/roomLink.h"
#include "server/acceptLoop.h"
#include "server/options.h"
#include "server/startUp.h"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

// How long an exit waits for the console to take the last lines.
constexpr std::chrono::seconds LastLinesPatience{5};

}  // namespace

int main(int argc, char** argv) {
    // First, so that help and errors too reach the console as report lines do.
    quorvel::prepareProcess();
    const quorvel::CommandLine commandLine = quorvel::parseCommandLine(argc, argv);
    if (!commandLine.run) return commandLine.exitStatus;
    const quorvel::Options& options = commandLine.options;
    // Before the first line, so that every line has its form from the start.
    quorvel::stampReportLines(options.timestamps);
    quorvel::tagTextLines(options.tagTexts);
    // Lines go out through the console's own thread, so that a console that
    // takes nothing holds up neither the relay nor the accept loop; without
    // that thread they are written as they are made.
    quorvel::startConsoleWriter();
    if (!quorvel::runStartUp(options) && options.exitOnError) {
        quorvel::drainConsole(LastLinesPatience);
        return quorvel::ExitStartUpFailed;
    }
    quorvel::setAdmissionLimits({options.maxClients, options.maxPerAddress});
    quorvel::startRelay();
    // After startRelay, whose wake channel the link's threads use, and before
    // the relay thread, which passes every piece to the observer. Without
    // --cluster no link is made: no thread, no connection, no line.
    if (!options.clusterUrls.empty()) {
        if (!quorvel::startClusterLink(options.clusterUrls, options.room)) return EXIT_FAILURE;
        quorvel::setPieceObserver(quorvel::publishPiece);
    }
    std::thread relay;
    try {
        relay = std::thread(quorvel::relayLoop);
    } catch (const std::system_error&) {
        // Without a relay thread the server would accept clients it cannot serve.
        return EXIT_FAILURE;
    }
    quorvel::acceptLoop();
}
