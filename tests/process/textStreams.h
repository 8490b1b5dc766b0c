#pragma once
// Texts that say who sent them and which one they were, and the checks a
// reader makes on its stream: whole texts, each sender's in order.

#include "tests/process/serverFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// A text of exactly 512 bytes that says who sent it and which one it was,
// so that a reader can tell whole texts, their order and their senders.
constexpr std::size_t BlockSize = 512;

inline std::string block(int sender, int sequence) {
    char head[32];
    int length = std::snprintf(head, sizeof head, "<%d:%08d>", sender, sequence);
    std::string text(head, static_cast<std::size_t>(length));
    text.resize(BlockSize, static_cast<char>('a' + (sender * 7 + sequence) % 26));
    return text;
}

struct Block {
    int sender = -1;
    int sequence = -1;
};

inline std::optional<Block> parseBlock(const std::string& text) {
    Block parsed;
    if (text.size() != BlockSize || std::sscanf(text.c_str(), "<%d:%d>", &parsed.sender, &parsed.sequence) != 2) {
        return std::nullopt;
    }
    if (text != block(parsed.sender, parsed.sequence)) return std::nullopt;
    return parsed;
}

// Checks a reader's stream: whole blocks, each sender's in rising order;
// when gapless, with no sequence missing. The last sequence per sender.
class StreamCheck {
public:
    explicit StreamCheck(bool withoutGaps) : gapless(withoutGaps) {}

    ::testing::AssertionResult take(const std::string& bytes) {
        pending += bytes;
        for (; pending.size() >= BlockSize; pending.erase(0, BlockSize)) {
            auto parsed = parseBlock(pending.substr(0, BlockSize));
            if (!parsed) return ::testing::AssertionFailure() << "a text arrived cut or corrupted";
            auto& last = lastSequence.try_emplace(parsed->sender, -1).first->second;
            bool inOrder = gapless ? parsed->sequence == last + 1 : parsed->sequence > last;
            if (!inOrder) {
                return ::testing::AssertionFailure()
                       << "sender " << parsed->sender << ": " << parsed->sequence << " after " << last;
            }
            last = parsed->sequence;
            ++blocks;
        }
        return ::testing::AssertionSuccess();
    }
    int last(int sender) const {
        auto found = lastSequence.find(sender);
        return found == lastSequence.end() ? -1 : found->second;
    }
    long blocks = 0;

private:
    bool gapless;
    std::string pending;
    std::map<int, int> lastSequence;
};

// Clients that chat in rounds: each sends one text a round and reads the
// others' before the next round starts, so every text reaches the server
// whole, and each checks its stream without gaps.
class ChatRounds {
public:
    // Clients from addressPrefix followed by 1, 2, ...
    ChatRounds(ServerTest& test, int count, const std::string& addressPrefix) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(test.join(addressPrefix + std::to_string(i + 1)));
            checks.emplace_back(true);
        }
    }

    // One round: every client sends its next text and reads the others'.
    ::testing::AssertionResult play() {
        const int sequence = played++;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i].send(block(static_cast<int>(i), sequence))) {
                return ::testing::AssertionFailure() << "send failed in round " << sequence;
            }
        }
        const std::size_t expected = BlockSize * (clients.size() - 1);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::string got = clients[i].receive(expected);
            if (got.size() != expected) {
                return ::testing::AssertionFailure() << "round " << sequence << ": client " << i << " got "
                                                     << got.size() << " of " << expected << " bytes";
            }
            auto taken = checks[i].take(got);
            if (!taken) return taken;
        }
        return ::testing::AssertionSuccess();
    }

    // Rounds until the server has written the line, at most mostRounds in all.
    ::testing::AssertionResult playUntil(ServerProcess& server, const std::string& line, int mostRounds) {
        for (std::size_t scanned = 0; played < mostRounds;) {
            auto round = play();
            if (!round) return round;
            // Counted before the look, so that a line arriving meanwhile is looked at next round.
            std::size_t seen = server.lineCount();
            if (server.waitForLine(line, scanned, std::chrono::milliseconds(0))) return ::testing::AssertionSuccess();
            scanned = seen;
        }
        return ::testing::AssertionFailure() << "no \"" << line << "\" in " << played << " rounds";
    }

    int rounds() const { return played; }
    std::size_t size() const { return clients.size(); }

private:
    std::vector<TestClient> clients;
    std::vector<StreamCheck> checks;
    int played = 0;
};

// The line of a text dropped for a client whose backlog is full.
inline const std::string BacklogFullLine = "Send failed with error: 10035";

}  // namespace quorvel::testing
