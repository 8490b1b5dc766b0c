#include "tests/support/privateNetwork.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvel::testing {
namespace {

// Set before starting again under the script: a program that finds it but
// no host of its own stops there rather than starting itself without end.
constexpr const char* Asked = "QUORVEL_PRIVATE_HOST_ASKED";

std::string hostsFile;

bool fail(const std::string& what, int error) {
    std::fprintf(stderr, "private network: %s%s%s\n", what.c_str(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return false;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The script names the process it started; any other, such as a test that
// ctest started on the script's host, shares that host and is not its owner.
bool onHostOfOwn() {
    return environment("QUORVEL_PRIVATE_HOST") == std::to_string(getpid()) &&
           !environment("QUORVEL_HOSTS_FILE").empty();
}

std::string privateHostScript() {
    std::string chosen = environment("QUORVEL_PRIVATE_HOST_SCRIPT");
    return chosen.empty() ? QUORVEL_PRIVATE_HOST_SCRIPT : chosen;
}

std::string thisProgram() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    return std::string(path, static_cast<std::size_t>(length));
}

// The arguments the program was started with, as the kernel keeps them.
std::vector<std::string> ownArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

}  // namespace

bool enterPrivateNetwork(WineEnvironment wine) {
    if (onHostOfOwn()) {
        hostsFile = environment("QUORVEL_HOSTS_FILE");
        unsetenv(Asked);
        return true;
    }
    std::string script = privateHostScript();
    if (!environment(Asked).empty()) return fail("started under " + script + " but not on a host of its own", 0);
    std::string program = thisProgram();
    std::vector<std::string> given = ownArguments();
    if (program.empty() || given.empty()) return fail("/proc/self", errno);
    std::vector<std::string> command{script};
    if (wine == WineEnvironment::With) command.push_back("--wine");
    command.push_back("--");
    command.push_back(program);
    command.insert(command.end(), given.begin() + 1, given.end());
    std::vector<char*> arguments;
    for (std::string& argument : command) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    setenv(Asked, "1", 1);
    execv(script.c_str(), arguments.data());
    return fail("cannot start " + script, errno);
}

void setHost(const std::string& name, const std::vector<std::string>& addresses) {
    std::string shortName = name.substr(0, name.find('.'));
    std::string hosts = "127.0.0.1 localhost\n";
    for (const std::string& address : addresses) {
        hosts += address + " " + name + (shortName != name ? " " + shortName : "") + "\n";
    }
    // Rewritten in place: the host's hosts file is a bind mount, whose file
    // must stay the same one.
    std::ofstream(hostsFile, std::ios::trunc) << hosts;
    sethostname(name.c_str(), name.size());
}

// nftables, in a table of the tests' own on the private host's network.
bool silenceAddress(const std::string& ipv4Address) {
    std::string rules = "nft add table inet quorvel_silence && "
                        "nft 'add chain inet quorvel_silence input { type filter hook input priority 0; }' && "
                        "nft 'add chain inet quorvel_silence output { type filter hook output priority 0; }' && "
                        "nft add rule inet quorvel_silence input ip saddr " + ipv4Address + " drop && "
                        "nft add rule inet quorvel_silence output ip daddr " + ipv4Address + " drop";
    return std::system(rules.c_str()) == 0;
}

void restoreTraffic() {
    [[maybe_unused]] int status = std::system("nft delete table inet quorvel_silence 2>/dev/null");
}

bool addLoopbackAddress(const std::string& ipv6Address) {
    // nodad: usable at once, with no duplicate detection to wait for. Only
    // ever on the private host's own loopback.
    std::string command = "ip -6 address replace " + ipv6Address + "/128 dev lo nodad";
    return std::system(command.c_str()) == 0;
}

}  // namespace quorvel::testing
