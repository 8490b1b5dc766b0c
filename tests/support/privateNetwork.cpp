#include "tests/support/privateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvel::testing {
namespace {

std::string filesDirectory;

bool fail(const char* what) {
    std::fprintf(stderr, "private network: %s: %s\n", what, std::strerror(errno));
    return false;
}

bool writeFile(const std::string& path, const std::string& text) {
    // Rewritten in place: the bind mount shows this inode.
    std::ofstream file(path, std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

bool mapToRoot() {
    std::string uid = "0 " + std::to_string(geteuid()) + " 1\n";
    std::string gid = "0 " + std::to_string(getegid()) + " 1\n";
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", uid) &&
           writeFile("/proc/self/gid_map", gid);
}

bool bringUpLoopback() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return up;
}

bool bindOver(const std::string& ours, const char* target) {
    return mount(ours.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

bool enterPrivateNetwork() {
    bool root = geteuid() == 0;
    int flags = CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0) return fail("unshare");
    // Without root, the new user namespace maps us to its root, which may then
    // set up the network and the mounts.
    if (!root && !mapToRoot()) return fail("uid map");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    if (!bringUpLoopback()) return fail("loopback");
    char directory[] = "/tmp/quorvel-net-XXXXXX";
    if (mkdtemp(directory) == nullptr) return fail("mkdtemp");
    filesDirectory = directory;
    std::string hosts = filesDirectory + "/hosts";
    std::string nsswitch = filesDirectory + "/nsswitch.conf";
    std::string hostConf = filesDirectory + "/host.conf";
    // Names resolve from our hosts file alone: no resolver is ever asked.
    if (!writeFile(hosts, "127.0.0.1 localhost\n") || !writeFile(nsswitch, "hosts: files\n") ||
        !writeFile(hostConf, "multi on\n")) {
        return fail("files");
    }
    if (!bindOver(hosts, "/etc/hosts") || !bindOver(nsswitch, "/etc/nsswitch.conf") ||
        !bindOver(hostConf, "/etc/host.conf")) {
        return fail("bind mount");
    }
    return true;
}

void setHost(const std::string& name, const std::vector<std::string>& addresses) {
    std::string shortName = name.substr(0, name.find('.'));
    std::string hosts = "127.0.0.1 localhost\n";
    for (const std::string& address : addresses) {
        hosts += address + " " + name + (shortName != name ? " " + shortName : "") + "\n";
    }
    writeFile(filesDirectory + "/hosts", hosts);
    sethostname(name.c_str(), name.size());
}

}  // namespace quorvel::testing
