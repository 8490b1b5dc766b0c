// The standard text forms of addresses and back, from the C library. They
// depend on nothing a test would script, so the tests' own platform links
// them as they are.

#include "platform/posix/winsock.h"

#include <arpa/inet.h>

namespace quorvel {

std::uint32_t inet_addr(const char* text) {
    return ::inet_addr(text);
}

char* inet_ntoa(in_addr address) {
    ::in_addr system{};
    system.s_addr = address.s_addr;
    return ::inet_ntoa(system);
}

int inet_pton(int family, const char* text, void* bytes) {
    return ::inet_pton(family, text, bytes) == 1 ? 1 : 0;
}

}  // namespace quorvel
