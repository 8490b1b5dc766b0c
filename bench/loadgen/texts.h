#pragma once
// Timed texts: '#', sender (4 hex), sequence (8 hex), send time in ns of the
// steady clock (16 hex), padding, LF. ASCII only: never a zero byte.

#include <cstddef>
#include <vector>

namespace loadgen {

// Every timed text is this long, so that a receiver can cut its stream into
// texts whatever pieces the relay passes on.
constexpr std::size_t TextSize = 64;
// Starts every timed text; the blast bytes never contain it, so a receiver
// finds the texts among them.
constexpr char TextMark = '#';

// Sent until every client has it, to prove that the server has taken all in.
// Short enough to stay inside a std::string's own storage, so that it adds no
// heap memory to any client of the relay.
constexpr char CheckText[] = "settled\n";
constexpr std::size_t CheckTextSize = sizeof CheckText - 1;

struct Text {
    int sender = 0;
    int sequence = 0;
    long long sentNs = 0;
};

void writeText(char* out, const Text& text);

// false when the bytes are no timed text.
bool parseText(const char* in, Text& text);

// Which texts were sent, and when: one place per sender and sequence number.
struct TextBook {
    int sequencesPerSender = 0;
    std::vector<long long> sentNs;  // -1: not sent
};

TextBook makeTextBook(int senders, int sequencesPerSender);

// The text's place in the book, or -1 when it has none.
long long textKey(const TextBook& book, const Text& text);

long long sentCount(const TextBook& book);

// The book with only the texts sent between the two times (nowNs()).
TextBook textsSentBetween(const TextBook& book, long long fromNs, long long toNs);

}  // namespace loadgen
