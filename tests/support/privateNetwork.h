#pragma once
// The tests' own network: a private network, host name and mount namespace
// in which loopback is up and the host name resolves through a hosts file of
// the test's own. Nothing the tests send leaves it.

#include <string>
#include <vector>

namespace quorvel::testing {

// Enters the namespaces. Call first in main, while the process has one thread.
// Returns false (and says why on stderr) when the system refuses.
bool enterPrivateNetwork();

// Sets the host name and the addresses it resolves to, in this order.
void setHost(const std::string& name, const std::vector<std::string>& addresses);

}  // namespace quorvel::testing
