#pragma once
// Stopping on request (SIGTERM or SIGINT on Linux, a console's Ctrl-C or
// closing on Windows), as a service manager expects: the relay makes no
// more passes, so nothing more is read or relayed; the lines the console
// holds are written within StopPatience; if some could not be (a console
// that takes nothing), one line on standard error says how many; and the
// process exits with status 0.

#include "relay/relayLoop.h"

#include <chrono>

namespace quorvel {

constexpr std::chrono::seconds StopPatience{2};

// Starts the thread that waits for the request, once the relay thread runs.
// False when no thread could be made: the request then ends the process as
// it would without us (the platform's default).
bool stopWhenAsked(RelayLoop& relay);

}  // namespace quorvel
