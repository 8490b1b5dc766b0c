#pragma once
// UTF-8, the one form of text the server handles: clients' texts are shown
// on the console only where they are well-formed UTF-8, a WebSocket text
// message must be it, and the host's DNS domain comes from the platform as
// UTF-16. One table of sequences serves all, so that every part of the
// server agrees on what well-formed means (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).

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

// UTF-8 that comes in parts, checked as decodeUtf8 checks it whole: a
// sequence may be split between parts.
struct Utf8Check {
    unsigned needed = 0;  // bytes the sequence under way still needs
    unsigned low = 0x80;  // the range of the next of them
    unsigned high = 0xBF;
};

// Checks the next part; false once the parts so far cannot begin well-formed
// UTF-8 (the check is then spent).
bool checkUtf8Part(Utf8Check& check, std::string_view part);

// Whether the parts so far end where a sequence ends.
inline bool utf8PartsComplete(const Utf8Check& check) { return check.needed == 0; }

void appendUtf8(std::string& out, char32_t codePoint);

// For a zero-terminated UTF-16 text from the platform; a unit that is not
// part of a well-formed surrogate pair becomes U+FFFD.
std::string utf8FromUtf16(const WCHAR* units);

// For the platform's UTF-16 names; every byte that does not begin a
// well-formed sequence becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);

}  // namespace quorvel
