#pragma once
// quorvel.exe on a host of a test network. A Wine program's sockets are its
// wineserver's, so each host that runs it has a wineserver of its own, in the
// host's namespaces, and a prefix of its own: the run's, seen through a
// layer of the host's (scripts/private-host.sh --wine-over). The wineserver
// stays up while this lives, so the host's servers share it and Wine's own
// processes start once per host.

#include "tests/support/testNetwork.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

class WineHost {
public:
    // Starts the host's Wine over prefix, a prefix this run holds and runs
    // no Wine on itself.
    WineHost(const TestNetwork& network, const std::string& host, const std::string& prefix);
    ~WineHost();
    WineHost(const WineHost&) = delete;
    WineHost& operator=(const WineHost&) = delete;

    // Until its wineserver takes programs; false, with failure() saying
    // why, when it never does.
    bool waitReady(std::chrono::milliseconds patience);
    std::string failure() const;

    // As ServerOptions::launcher: `wine PROGRAM` started through it runs on
    // the host, under the host's wineserver.
    std::vector<std::string> launcher() const;

private:
    std::string host;
    std::string pidFile;
    std::string enterPid;  // a process in the host's namespaces, once ready
    std::unique_ptr<HostProcess> process;
};

}  // namespace quorvel::testing
