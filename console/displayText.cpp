#include "console/displayText.h"

namespace quorvel {
namespace {

// Length of the well-formed UTF-8 sequence at the start of text, or 0 when
// its first byte does not begin one (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out.append("\\x");
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

bool shownAsIs(unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
}

bool isC1Control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

std::string_view withoutLineEnd(std::string_view text) {
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") return text.substr(0, text.size() - 2);
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    return text;
}

}  // namespace

void appendDisplayText(std::string& out, std::string_view text) {
    text = withoutLineEnd(text);
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (shownAsIs(byte)) out.push_back(static_cast<char>(byte));
            else appendEscaped(out, byte);
            ++i;
            continue;
        }
        std::size_t length = utf8SequenceLength(text.substr(i));
        std::string_view sequence = text.substr(i, length);
        if (length == 0 || isC1Control(sequence)) {
            std::size_t escaped = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < escaped; ++k) appendEscaped(out, static_cast<unsigned char>(text[i + k]));
            i += escaped;
            continue;
        }
        out.append(sequence);
        i += length;
    }
}

}  // namespace quorvel
