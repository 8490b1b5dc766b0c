#include "console/addressText.h"

#include <cstring>

namespace quorvel {

std::string addressText(const sockaddr_in& address) {
    // The bytes as they lie in memory: network order, the most significant first.
    unsigned char bytes[4];
    std::memcpy(bytes, &address.sin_addr, sizeof bytes);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text.push_back('.');
        text.append(std::to_string(bytes[i]));
    }
    return text;
}

}  // namespace quorvel
