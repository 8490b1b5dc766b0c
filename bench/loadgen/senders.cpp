#include "senders.h"

#include "connecting.h"
#include "relayLimits.h"
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace loadgen {

using namespace std::chrono_literals;

void sendPacedTexts(int fd, int sender, int count, std::chrono::microseconds interval, Clock::time_point start,
                    TextBook& book) {
    // Five seconds past the planned end: 200 texts at 10 ms give start + 7 s, after which no
    // further text is begun.
    Clock::time_point deadline = start + interval * count + 5s;
    for (int sequence = 0; sequence < count && Clock::now() < deadline; ++sequence) {
        // Counting from start keeps delays from adding up: after a late text the next ones go at
        // once until the schedule is caught up.
        std::this_thread::sleep_until(start + interval * sequence);
        Text text{sender, sequence, nowNs()};
        char bytes[TextSize];
        writeText(bytes, text);
        long long key = textKey(book, text);
        if (key < 0) break;
        // Entered before the bytes leave, so the book has the text by the time it can arrive; a
        // failed send takes the entry back.
        book.sentNs[static_cast<std::size_t>(key)] = text.sentNs;
        // A text the socket would not take in time is lost to this run; so is
        // the stream after it, which would no longer cut into whole texts.
        if (!sendWhole(fd, bytes, TextSize, std::min(deadline, Clock::now() + 1s))) {
            book.sentNs[static_cast<std::size_t>(key)] = -1;
            break;
        }
    }
}

void sendChatter(const std::vector<int>& fds, int rounds, std::chrono::microseconds interval, Clock::time_point start,
                 TextBook& book, const std::atomic<bool>* stop) {
    // Each client's shift within a round: 50 clients at 100 ms take turns 2 ms apart. fds must not
    // be empty, as its size divides.
    std::chrono::microseconds step = interval / static_cast<int>(fds.size());
    Clock::time_point deadline = start + interval * rounds + 5s;
    for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
        // Looked at between rounds only, so a round once begun goes through every client.
        if (stop != nullptr && stop->load()) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            std::this_thread::sleep_until(start + interval * round + step * static_cast<int>(i));
            Text text{static_cast<int>(i), round, nowNs()};
            char bytes[TextSize];
            writeText(bytes, text);
            long long key = textKey(book, text);
            if (key < 0) continue;
            if (sendWhole(fds[i], bytes, TextSize, std::min(deadline, Clock::now() + 100ms))) {
                // Entered after the send here, so a failed text simply stays at -1 and the next
                // client has its turn.
                book.sentNs[static_cast<std::size_t>(key)] = text.sentNs;
            }
        }
    }
}

void blast(int fd, const BlastAlphabets& alphabets, int sender, Clock::time_point end,
           std::atomic<long long>& bytesSent) {
    const std::string& own = alphabets.bytesOf[static_cast<std::size_t>(sender)];
    std::size_t cycle = own.size();
    // A piece may start anywhere in the cycle: one cycle more than a piece.
    std::string bytes(PieceSize + cycle, ' ');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = own[i % cycle];
    unsigned long long sent = 0;
    std::size_t offset = 0;  // into the piece on its way
    setSendTimeout(fd, 100ms);
    for (long long round = 0; round < 100000000 && Clock::now() < end; ++round) {
        ssize_t count = transportOf(fd).sendSome(fd, bytes.data() + sent % cycle, PieceSize - offset);
        if (count > 0) {
            bytesSent.fetch_add(count, std::memory_order_relaxed);
            sent += static_cast<unsigned long long>(count);
            offset = (offset + static_cast<std::size_t>(count)) % PieceSize;
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
}

}  // namespace loadgen
