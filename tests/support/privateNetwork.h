#pragma once
// The tests' own host: a private network, host name and mount namespace
// made by scripts/private-host.sh, in which loopback is up and the host name
// resolves through a hosts file of the host's own. Nothing the tests send
// leaves it.

#include <string>
#include <vector>

namespace quorvel::testing {

// Whether the host's programs also get a Wine environment of their own
// (scripts/wine-env.sh), for running quorvel.exe.
enum class WineEnvironment { Without, With };

// Makes sure this process runs on a private host of its own. When it does
// not yet, it starts itself again, with the same arguments, under
// scripts/private-host.sh and does not return; so a test program started by
// hand or by ctest gets a host of its own either way. Call first in main,
// while the process has one thread. Returns false (and says why on stderr)
// when that cannot be done.
bool enterPrivateNetwork(WineEnvironment wine = WineEnvironment::Without);

// Sets the host name and the addresses it resolves to, in this order.
void setHost(const std::string& name, const std::vector<std::string>& addresses);

// Drops every packet from and to the address on the private host, as if the
// machine there had been switched off; true when it is done. Until
// restoreTraffic, which lets everything through again.
bool silenceAddress(const std::string& ipv4Address);
void restoreTraffic();

// Gives the host's loopback one more IPv6 address (beside ::1), for clients
// and servers of the tests to use; true when it has it.
bool addLoopbackAddress(const std::string& ipv6Address);

}  // namespace quorvel::testing
