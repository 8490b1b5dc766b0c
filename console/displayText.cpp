#include "console/displayText.h"

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace quorvel {
namespace {

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out.append("\\x");
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

// The backslash is escaped too: the display form's every "\x" is then the
// server's own.
bool shownAsIs(unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F && byte != '\\');
}

struct CodeRange {
    char32_t first, last;
};

// Code points shown as their bytes escaped, whatever the terminal would make
// of them: the C1 controls, which drive terminals as escape sequences do;
// every Bidi_Control and Default_Ignorable_Code_Point of Unicode 15, which
// reorder what the operator reads or hide it (unassigned ones included, so
// that a terminal of a later Unicode hides nothing either); the line and
// paragraph separators, where log viewers break lines; and the interlinear
// annotation controls, which hide text. In order and apart.
constexpr CodeRange EscapedRanges[] = {
    {0x0080, 0x009F},    // C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero width space and joiners, directional marks
    {0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated format controls
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero width no-break space, the byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // unassigned, then the interlinear annotation controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beam, tie, slur and phrase controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement, unassigned
};

// Which blocks of 64 code points hold an escaped one, made from the table:
// most text lies in blocks that hold none, and is told so at once.
constexpr int BlockBits = 6;
constexpr std::size_t BlockCount = (0x10FFFF >> BlockBits) + 1;

struct BlockMask {
    std::uint64_t words[(BlockCount + 63) / 64] = {};
};

constexpr BlockMask escapedBlocks() {
    BlockMask mask;
    for (const CodeRange& range : EscapedRanges) {
        for (char32_t block = range.first >> BlockBits; block <= range.last >> BlockBits; ++block) {
            mask.words[block / 64] |= std::uint64_t{1} << (block % 64);
        }
    }
    return mask;
}

constexpr BlockMask EscapedBlocks = escapedBlocks();

bool shownEscaped(char32_t code) {
    const char32_t block = code >> BlockBits;
    if (((EscapedBlocks.words[block / 64] >> (block % 64)) & 1) == 0) return false;
    for (const CodeRange& range : EscapedRanges) {
        if (code < range.first) return false;
        if (code <= range.last) return true;
    }
    return false;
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
            // A run of what shows as it is goes out in one append.
            std::size_t end = i;
            while (end < text.size() && shownAsIs(static_cast<unsigned char>(text[end]))) ++end;
            if (end == i) {
                appendEscaped(out, byte);
                ++end;
            } else {
                out.append(text.substr(i, end - i));
            }
            i = end;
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
