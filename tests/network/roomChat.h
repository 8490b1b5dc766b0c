#pragma once
// Chat across the relays of one room, for the cluster suite: relays on hosts
// of a test network, clients of the tester on each, texts that say who sent
// them and which of its texts they are, and the checks a client makes on what
// it got. Pacing in rounds keeps one text per piece, so that what the relays'
// lines count (pieces) is what the clients count (texts).

#include "tests/support/serverProcess.h"
#include "tests/support/testClient.h"
#include "tests/support/testNetwork.h"
#include "tests/support/wineHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// "c07 00042": chatter 7's text 42, one line.
std::string chatText(int sender, int number);
// 500 bytes of the same kind, to fill what a relay holds while its link is down.
std::string bulkText(int sender, int number);

struct TextId {
    int sender = -1;
    int number = -1;
};
// A text of either kind, its line ending left off; nothing for anything else.
std::optional<TextId> parseText(const std::string& line);

struct Relay {
    std::string host;
    std::unique_ptr<ServerProcess> process;
    std::size_t chatFrom = 0;  // the first line of the part under test
};

// The hosts relays start on: a test network's. A relay runs the suite's
// server, or the program that --server-on names for its host; quorvel.exe
// runs through the Wine of its host, made for its first relay there and
// kept until these go.
class RoomHosts {
public:
    explicit RoomHosts(const TestNetwork& network);
    const TestNetwork& network;

    // A server on host with these arguments, as options to start it with.
    ServerOptions serverOn(const std::string& host, const std::vector<std::string>& arguments);

private:
    std::vector<std::string> wineLauncher(const std::string& host);

    std::map<std::string, std::unique_ptr<WineHost>> wine;
};

// A relay on host with these arguments, once it listens.
Relay startRelay(RoomHosts& hosts, const std::string& host, const std::vector<std::string>& arguments);

// The sum of the counts on the lines "PREFIX N" from line from on.
std::uint64_t countedIn(const ServerProcess& relay, const std::string& prefix, std::size_t from);

// Lines from the first-th on that start with prefix.
std::vector<std::string> linesStartingWith(const ServerProcess& relay, const std::string& prefix,
                                           std::size_t first = 0);

// A client of the tester on one relay, and everything it has received.
class Chatter {
public:
    Chatter(int id, std::size_t relay, const std::string& relayAddress);

    // Sends its next chat (or bulk) text.
    bool say(bool bulk = false);
    // Takes in what has come, until sender's text number has, within patience.
    bool waitFor(int sender, int number, std::chrono::milliseconds patience = Patience);
    // Takes in what has come by now.
    void pump();

    // Each sender's texts as they came, in that order.
    const std::map<int, std::vector<int>>& received() const { return bySender; }
    std::size_t receivedFrom(int sender) const;
    // Texts that were neither of the two kinds, nor a relay's warm-up.
    int strayLines() const { return strays; }

    const int id;
    const std::size_t relay;  // its index among the relays
    int sent = 0;
    TestClient client;

private:
    void take(const std::string& bytes);

    std::string partial;
    std::map<int, std::vector<int>> bySender;
    int strays = 0;
};

using Chatters = std::vector<std::unique_ptr<Chatter>>;

// perRelay chatters on each relay, ids from firstId on, once each relay has
// shown them connected.
Chatters joinChatters(const TestNetwork& network, std::vector<Relay>& relays, int perRelay, int firstId = 0);

// Until every relay has shown a warm-up text of every other: each has then
// joined the room, and knows where every other relay's numbers stand.
::testing::AssertionResult warmUp(const TestNetwork& network, std::vector<Relay>& relays);

// Every chatter sends its next text, and a chatter of its own relay waits for
// it: the relay has then taken it alone, as one piece, before the next comes.
::testing::AssertionResult chatRound(Chatters& chatters);

// Until every chatter has every other's last text.
::testing::AssertionResult everyoneHasTheLastTexts(Chatters& chatters);

// Each sender's texts in rising order at every receiver, never a receiver's
// own; from a chatter of the same relay, every one.
::testing::AssertionResult streamsAreInOrderWithoutEcho(const Chatters& chatters);

// What every chatter lacks of the chatters of other relays, against what the
// lines count from chatFrom on: the drops of the other relays and the misses
// of its own. Waits (within patience) for the texts still on their way and
// the lines that count the last gaps.
::testing::AssertionResult lossesAreThoseTheLinesCount(Chatters& chatters, const std::vector<Relay>& relays);

}  // namespace quorvel::testing
