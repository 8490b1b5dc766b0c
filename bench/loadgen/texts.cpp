#include "texts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace loadgen {
namespace {

// Accepts capitals only, as %X writes them: "1F" gives 1 * 16 + 15 = 31. At most 16 digits fit,
// and on false the value may be half built.
bool readHex(const char* digits, int count, unsigned long long& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        char c = digits[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned long long>(digit);
    }
    return true;
}

}  // namespace

void writeText(char* out, const Text& text) {
    char head[TextSize + 1];
    // The head takes 32 bytes, dashes fill 32 to 62 and LF is byte 63. The widths are minimums, so
    // a sender above FFFF would shift every later field.
    int length = std::snprintf(head, sizeof head, "%c%04X %08X %016llX ", TextMark, static_cast<unsigned>(text.sender),
                               static_cast<unsigned>(text.sequence), static_cast<unsigned long long>(text.sentNs));
    std::memset(out, '-', TextSize);
    std::memcpy(out, head, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(TextSize) - 1)));
    out[TextSize - 1] = '\n';
}

bool parseText(const char* in, Text& text) {
    unsigned long long sender = 0;
    unsigned long long sequence = 0;
    unsigned long long sentNs = 0;
    // The caller must supply TextSize bytes. The result is written only after every check has
    // passed.
    bool wellFormed = in[0] == TextMark && in[5] == ' ' && in[14] == ' ' && in[31] == ' ' &&
                      in[TextSize - 1] == '\n' && readHex(in + 1, 4, sender) && readHex(in + 6, 8, sequence) &&
                      readHex(in + 15, 16, sentNs);
    if (!wellFormed) return false;
    text.sender = static_cast<int>(sender);
    text.sequence = static_cast<int>(sequence);
    text.sentNs = static_cast<long long>(sentNs);
    return true;
}

TextBook makeTextBook(int senders, int sequencesPerSender) {
    TextBook book;
    book.sequencesPerSender = sequencesPerSender;
    book.sentNs.assign(static_cast<std::size_t>(senders) * static_cast<std::size_t>(sequencesPerSender), -1);
    return book;
}

long long textKey(const TextBook& book, const Text& text) {
    if (text.sequence < 0 || text.sequence >= book.sequencesPerSender || text.sender < 0) return -1;
    // With 100 sequences per sender, sender 2 and sequence 7 give 207, which has no place in a
    // book for two senders.
    long long key = static_cast<long long>(text.sender) * book.sequencesPerSender + text.sequence;
    return key < static_cast<long long>(book.sentNs.size()) ? key : -1;
}

long long sentCount(const TextBook& book) {
    return std::count_if(book.sentNs.begin(), book.sentNs.end(), [](long long ns) { return ns >= 0; });
}

TextBook textsSentBetween(const TextBook& book, long long fromNs, long long toNs) {
    TextBook window = book;
    for (long long& sentNs : window.sentNs) {
        if (sentNs < fromNs || sentNs > toNs) sentNs = -1;
    }
    return window;
}

}  // namespace loadgen
