#include "tests/support/wineHost.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef QUORVEL_PRIVATE_HOST_SCRIPT
#error "QUORVEL_PRIVATE_HOST_SCRIPT must name scripts/private-host.sh"
#endif

namespace quorvel::testing {
namespace {

std::string temporaryFile() {
    char pattern[] = "/tmp/quorvel-wine-host-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return "";
    close(fd);
    return pattern;
}

// The pid the script writes once the host is ready, with its line end.
std::string readyPid(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string pid = text.str();
    if (pid.size() < 2 || pid.back() != '\n') return "";
    pid.pop_back();
    return pid;
}

}  // namespace

WineHost::WineHost(const TestNetwork& network, const std::string& hostName, const std::string& prefix)
    : host(hostName), pidFile(temporaryFile()) {
    std::vector<std::string> command = network.launcher(host);
    // The host's network and name are the test network's; the mounts are
    // its own, and so are the prefix's layer and the wineserver's folders.
    command.insert(command.end(), {QUORVEL_PRIVATE_HOST_SCRIPT, "--host-network", "--wine-over", prefix, "--pid-file",
                                   pidFile, "--", "wineserver", "--wait"});
    if (!pidFile.empty()) process = std::make_unique<HostProcess>(command);
}

WineHost::~WineHost() {
    process.reset();
    if (!pidFile.empty()) unlink(pidFile.c_str());
}

bool WineHost::waitReady(std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (process && process->running()) {
        enterPid = readyPid(pidFile);
        if (!enterPid.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll(nullptr, 0, 20);
    }
    return false;
}

std::string WineHost::failure() const {
    if (!process) return "no file for the pid of Wine on " + host;
    return "Wine on " + host + " is not ready: " + process->output();
}

std::vector<std::string> WineHost::launcher() const {
    return {"nsenter", "--target", enterPid, "--mount", "--net", "--uts", "--"};
}

}  // namespace quorvel::testing
