#pragma once
// UTF-8, the one form of text the server handles: clients' texts are shown
// on the console only where they are well-formed UTF-8, and the host's DNS
// domain comes from the platform as UTF-16. One decoder serves both, so that
// every part of the server agrees on what well-formed means (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).

#include "platform/sockets.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

struct Utf8Sequence {
    char32_t codePoint;
    std::size_t length;  // 0: the text does not begin with a well-formed sequence
};

// The sequence at the start of text (which must not be empty).
Utf8Sequence decodeUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t codePoint);

// For a zero-terminated UTF-16 text from the platform; a unit that is not
// part of a well-formed surrogate pair becomes U+FFFD.
std::string utf8FromUtf16(const WCHAR* units);

// For the platform's UTF-16 names; every byte that does not begin a
// well-formed sequence becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);

}  // namespace quorvel
