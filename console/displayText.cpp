#include "console/displayText.h"

#include "platform/utf8.h"

namespace quorvel {
namespace {

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out.append("\\x");
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

bool shownAsIs(unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
}

// The C1 controls drive terminals as escape sequences do; the bidirectional
// and invisible format characters reorder or hide what the operator reads.
bool shownEscaped(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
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
        Utf8Sequence sequence = decodeUtf8(text.substr(i));
        if (sequence.length == 0 || shownEscaped(sequence.codePoint)) {
            std::size_t escaped = sequence.length == 0 ? 1 : sequence.length;
            for (std::size_t k = 0; k < escaped; ++k) appendEscaped(out, static_cast<unsigned char>(text[i + k]));
            i += escaped;
            continue;
        }
        out.append(text.substr(i, sequence.length));
        i += sequence.length;
    }
}

}  // namespace quorvel
