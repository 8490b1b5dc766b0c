// Fuzzes the display form of a client's text. Whatever the bytes, what the
// console gets must be harmless to a terminal, hide or reorder nothing, and
// tell the text's bytes.

#include "console/displayText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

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
        if (code >= 0x80 && code <= 0x9F) return false;  // C1 controls must be escaped
        // so must the bidirectional and invisible format characters
        if ((code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
            (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF) {
            return false;
        }
        i += length;
    }
    return true;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// Undoes \xHH; only meaningful for texts without a backslash of their own.
std::string unescaped(const std::string& shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' && hexValue(shown[i + 2]) >= 0 &&
            hexValue(shown[i + 3]) >= 0) {
            text.push_back(static_cast<char>(hexValue(shown[i + 2]) * 16 + hexValue(shown[i + 3])));
            i += 3;
        } else {
            text.push_back(shown[i]);
        }
    }
    return text;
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
    if (text.find('\\') == std::string::npos) {
        std::string withoutEnd = text;
        if (withoutEnd.size() >= 2 && withoutEnd.compare(withoutEnd.size() - 2, 2, "\r\n") == 0) {
            withoutEnd.resize(withoutEnd.size() - 2);
        } else if (!withoutEnd.empty() && withoutEnd.back() == '\n') {
            withoutEnd.pop_back();
        }
        if (unescaped(shown) != withoutEnd) std::abort();
    }
    return 0;
}
