// Fuzzes the display form of a client's text. Whatever the bytes, what the
// console gets must be harmless to a terminal, hide or reorder nothing, and
// tell the text's bytes: every backslash in it begins an escape, and undoing
// the escapes gives the text back exactly.

#include "console/displayText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// What must never reach the console unescaped, written out here from
// Unicode's lists rather than taken from the code under test: the C1
// controls, Bidi_Control, Default_Ignorable_Code_Point, U+2028, U+2029 and
// the interlinear annotation controls U+FFF9 to U+FFFB. In order: the scan
// ends at the first range past the code point.
bool mustBeEscaped(std::uint32_t code) {
    static const std::uint32_t ranges[][2] = {
        {0x80, 0x9F},     {0xAD, 0xAD},     {0x34F, 0x34F},     {0x61C, 0x61C},     {0x115F, 0x1160},
        {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},   {0x2028, 0x2029},   {0x202A, 0x202E},
        {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFF8}, {0xFFF9, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& range : ranges) {
        if (code < range[0]) return false;
        if (code <= range[1]) return true;
    }
    return false;
}

// An oracle of its own, not the code under test: RFC 3629 well-formedness.
bool wellFormedUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (mustBeEscaped(code)) return false;
        i += length;
    }
    return true;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// Undoes \xHH. A backslash that does not begin one is a fault: nothing in
// the display form may read as an escape the server did not make.
bool unescape(const std::string& shown, std::string& text) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text.push_back(shown[i]);
            continue;
        }
        if (i + 3 >= shown.size() || shown[i + 1] != 'x' || hexValue(shown[i + 2]) < 0 || hexValue(shown[i + 3]) < 0) {
            return false;
        }
        text.push_back(static_cast<char>(hexValue(shown[i + 2]) * 16 + hexValue(shown[i + 3])));
        i += 3;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string shown;
    quorvel::appendDisplayText(shown, text);
    for (char c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) std::abort();
    }
    if (!wellFormedUtf8(shown)) std::abort();
    std::string withoutEnd = text;
    if (withoutEnd.size() >= 2 && withoutEnd.compare(withoutEnd.size() - 2, 2, "\r\n") == 0) {
        withoutEnd.resize(withoutEnd.size() - 2);
    } else if (!withoutEnd.empty() && withoutEnd.back() == '\n') {
        withoutEnd.pop_back();
    }
    std::string back;
    back.reserve(shown.size());
    if (!unescape(shown, back) || back != withoutEnd) std::abort();
    return 0;
}
