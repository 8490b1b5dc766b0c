/*
 * Walks UTF-16 units one at a time, joins surrogate pairs into one code point, and packs each code
 * point into one to four UTF-8 bytes.
 */
#include "console/utf8.h"

#include <cstdint>

namespace quorvel {
namespace {

// Expects no surrogates, which the caller has replaced; U+20AC takes the three-byte branch and
// gives E2 82 AC.
void appendCodePoint(std::string& out, char32_t code) {
    auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string utf8FromUtf16(const WCHAR* units) {
    std::string out;
    for (std::size_t i = 0; units[i] != 0; ++i) {
        char32_t unit = static_cast<std::uint16_t>(units[i]);
        // Never reads past the terminator: units[i] is not zero here, and a terminating zero fails
        // the low surrogate test.
        char32_t next = static_cast<std::uint16_t>(units[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this unit is consumed, so the one after it is still converted on its own.
            appendCodePoint(out, 0xFFFD);
        } else {
            appendCodePoint(out, unit);
        }
    }
    return out;
}

}  // namespace quorvel
