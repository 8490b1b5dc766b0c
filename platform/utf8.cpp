#include "platform/utf8.h"

#include <cstdint>

namespace quorvel {

namespace {

// What a lead byte begins: the length of its sequence and the range of the
// byte after it, narrower after some leads, which rules out overlong forms,
// surrogates and code points above U+10FFFF. Every later byte of a sequence
// is 0x80 to 0xBF. Length 0: the byte begins no sequence.
struct Lead {
    std::size_t length;
    unsigned low;
    unsigned high;
};

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte >= 0xE0 && byte <= 0xEF) return {3, byte == 0xE0 ? 0xA0u : 0x80u, byte == 0xED ? 0x9Fu : 0xBFu};
    if (byte >= 0xF0 && byte <= 0xF4) return {4, byte == 0xF0 ? 0x90u : 0x80u, byte == 0xF4 ? 0x8Fu : 0xBFu};
    return {0, 0, 0};
}

}  // namespace

Utf8Sequence decodeUtf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const Lead lead = leadOf(byte(0));
    if (lead.length == 0 || text.size() < lead.length) return {0, 0};
    if (lead.length > 1 && (byte(1) < lead.low || byte(1) > lead.high)) return {0, 0};
    // The lead's own bits: 7, 5, 4 or 3 of them.
    char32_t code = byte(0) & (0xFFu >> (lead.length == 1 ? 1 : lead.length + 1));
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) return {0, 0};
        code = code << 6 | (byte(i) & 0x3F);
    }
    return {code, lead.length};
}

bool checkUtf8Part(Utf8Check& check, std::string_view part) {
    for (char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (check.needed > 0) {
            if (byte < check.low || byte > check.high) return false;
            --check.needed;
            check.low = 0x80;
            check.high = 0xBF;
            continue;
        }
        if (byte < 0x80) continue;
        const Lead lead = leadOf(byte);
        if (lead.length == 0) return false;
        check.needed = static_cast<unsigned>(lead.length - 1);
        check.low = lead.low;
        check.high = lead.high;
    }
    return true;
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
