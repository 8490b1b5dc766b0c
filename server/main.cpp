// Quorvel: a chat relay. Every text one client sends goes, unchanged, to every
// other connected client; the console shows the operator what happens.

#include "console/reportLine.h"
#include "platform/process.h"
#include "relay/relayLoop.h"
#include "server/acceptLoop.h"
#include "server/startUp.h"

#include <cstdlib>
#include <system_error>
#include <thread>

int main() {
    quorvel::prepareProcess();
    // Lines go out through the console's own thread, so that a console that
    // takes nothing holds up neither the relay nor the accept loop; without
    // that thread they are written as they are made.
    quorvel::startConsoleWriter();
    quorvel::runStartUp();
    quorvel::startRelay();
    std::thread relay;
    try {
        relay = std::thread(quorvel::relayLoop);
    } catch (const std::system_error&) {
        // Without a relay thread the server would accept clients it cannot serve.
        return EXIT_FAILURE;
    }
    quorvel::acceptLoop();
}
