#pragma once

#include "platform/sockets.h"

#include <string>

namespace quorvel {

// UTF-8 for a zero-terminated UTF-16 text from the platform; a unit that is
// not part of a well-formed surrogate pair becomes U+FFFD.
std::string utf8FromUtf16(const WCHAR* units);

}  // namespace quorvel
