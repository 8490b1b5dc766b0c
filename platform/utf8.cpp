/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-8 as it reads it. decodeUtf8 looks at one
 * sequence and reports malformed input as length 0; utf16FromUtf8 calls it again and again, moving
 * on by the length it returns. In the other direction utf8FromUtf16 joins surrogate pairs into
 * code points and hands each to appendUtf8. Both conversions put U+FFFD in place of what they
 * cannot read and carry on, so neither reports failure.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace quorvel {

Utf8Sequence decodeUtf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // A continuation byte at i within [low, high]; the first one after some
    // lead bytes has a narrower range, which rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    auto continues = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // C0 and C1 are left out because they could only spell code points below 0x80. C3 A9 gives 3
    // << 6 | 0x29, U+00E9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!continues(1, 0x80, 0xBF)) return {0, 0};
        return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 needs A0 or more to reach U+0800; ED stops at 9F, which ends at U+D7FF, just below
        // the surrogates.
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (!continues(1, low, high) || !continues(2, 0x80, 0xBF)) return {0, 0};
        return {static_cast<char32_t>((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF.
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (!continues(1, low, high) || !continues(2, 0x80, 0xBF) || !continues(3, 0x80, 0xBF)) return {0, 0};
        return {static_cast<char32_t>((lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                      (byte(3) & 0x3F)),
                4};
    }
    return {0, 0};
}

// Encodes without checking: a surrogate would be written as three bytes that decodeUtf8 refuses,
// so callers replace those first.
void appendUtf8(std::string& out, char32_t code) {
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

std::string utf8FromUtf16(const WCHAR* units) {
    std::string out;
    for (std::size_t i = 0; units[i] != 0; ++i) {
        char32_t unit = static_cast<std::uint16_t>(units[i]);
        // Reading one unit ahead stays inside the text: this unit is not zero, so the next is at
        // worst the terminator, which is no low surrogate.
        char32_t next = static_cast<std::uint16_t>(units[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, U+1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Sequence sequence = decodeUtf8(text.substr(i));
        if (sequence.length == 0) {
            units.push_back(u'\uFFFD');
            // Only one byte is skipped, so that a good sequence right after a broken one is still
            // found: E2 82 41 becomes two U+FFFD and an A.
            ++i;
            continue;
        }
        char32_t code = sequence.codePoint;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        i += sequence.length;
    }
    return units;
}

}  // namespace quorvel
