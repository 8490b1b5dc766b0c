// Relays joined into one room through NATS servers (--cluster), as an
// operator runs them: each on a host of its own, the NATS servers on others,
// the tester's clients on every relay. Every text reaches every other client
// of every relay once, in its sender's order, never its sender; faults of the
// NATS servers and of the network lose only what the relays' lines count.

#include "tests/network/roomChat.h"
#include "tests/support/natsServer.h"
#include "tests/support/serverProcess.h"
#include "tests/support/testNetwork.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

const std::vector<std::string> RelayHosts = {"alpha", "bravo", "charlie"};
const std::vector<std::string> NatsHosts = {"nats1", "nats2", "nats3"};
const std::string RoomName = "quorvel";
const std::string RoomSubject = "quorvel.room." + RoomName;

constexpr int ChattersPerRelay = 2;
// Rounds of chat before a fault, and after the relays say it is over.
constexpr int RoundsBefore = 40;
constexpr int RoundsAfter = 40;
// More than a relay holds while its link is down (256 KiB): some are dropped.
constexpr int BulkTexts = 700;

std::vector<std::string> everyHost() {
    std::vector<std::string> hosts = RelayHosts;
    hosts.insert(hosts.end(), NatsHosts.begin(), NatsHosts.end());
    return hosts;
}

std::string natsUrlOf(const TestNetwork& network, const std::string& host) {
    return "nats://" + network.address(host) + ":" + std::to_string(NatsClientPort);
}

std::string serverOf(const TestNetwork& network, const std::string& host) {
    return network.address(host) + ":" + std::to_string(NatsClientPort);
}

// Rounds until the line comes on relay; false when it never does.
::testing::AssertionResult chatUntilLine(Chatters& chatters, ServerProcess& relay, const std::string& line,
                                         std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::testing::AssertionResult round = chatRound(chatters); !round) return round;
        if (relay.waitForLine(line, from, 0ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line '" << line << "'";
}

::testing::AssertionResult chatRounds(Chatters& chatters, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (::testing::AssertionResult round = chatRound(chatters); !round) return round;
    }
    return ::testing::AssertionSuccess();
}

// The clients a NATS server has now, from its /connz; -1 when it does not say.
int clientConnections(NatsServer& nats) {
    std::optional<std::string> body = httpGet(nats.address(), NatsMonitorPort, "/connz");
    const std::string key = "\"num_connections\":";
    std::size_t at = body ? body->find(key) : std::string::npos;
    return at == std::string::npos ? -1 : std::atoi(body->c_str() + at + key.size());
}

// Until the counts on the lines "PREFIX N" from line from on add up to
// expected; false when they never do within patience.
bool countReaches(const ServerProcess& relay, const std::string& prefix, std::size_t from, std::uint64_t expected) {
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (countedIn(relay, prefix, from) != expected) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll(nullptr, 0, 20);
    }
    return true;
}

void markChatStart(std::vector<Relay>& relays) {
    for (Relay& relay : relays) relay.chatFrom = relay.process->lineCount();
}

// The relays warmed up and their chatters in, the chat's lines counted from
// here on.
::testing::AssertionResult chatInRoom(const TestNetwork& network, std::vector<Relay>& relays, Chatters& chatters) {
    ::testing::AssertionResult warm = warmUp(network, relays);
    if (!warm) return warm;
    chatters = joinChatters(network, relays, ChattersPerRelay);
    markChatStart(relays);
    return ::testing::AssertionSuccess();
}

// The cluster lines of a relay from its chat on, for a failure message.
std::string clusterLines(const std::vector<Relay>& relays) {
    std::string text;
    for (const Relay& relay : relays) {
        for (const std::string& line : linesStartingWith(*relay.process, "Cluster ", relay.chatFrom)) {
            text += relay.host + ": " + line + "\n";
        }
    }
    return text;
}

class ClusterTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        network = std::make_unique<TestNetwork>(everyHost());
        hosts = std::make_unique<RoomHosts>(*network);
    }
    static void TearDownTestSuite() {
        hosts.reset();
        network.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(network->isUp()) << network->failure();
        if (serverTarget().program.empty()) GTEST_SKIP() << "no --server given";
    }
    void TearDown() override {
        for (const std::string& host : everyHost()) network->heal(host);
    }

    static std::vector<Relay> startRelays(const std::vector<std::string>& relayHosts, const std::string& urls) {
        std::vector<Relay> relays;
        for (const std::string& host : relayHosts) relays.push_back(startRelay(*hosts, host, {"--cluster", urls}));
        return relays;
    }

    static std::unique_ptr<TestNetwork> network;
    static std::unique_ptr<RoomHosts> hosts;
};

std::unique_ptr<TestNetwork> ClusterTest::network;
std::unique_ptr<RoomHosts> ClusterTest::hosts;

TEST_F(ClusterTest, EveryTextReachesEveryOtherClientOfEveryRelayOnceInOrderAndEveryConsoleShowsIt) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    // By host name, and with credentials the server does not ask for: the
    // lines name the server without them.
    std::vector<Relay> relays = startRelays(RelayHosts, "nats://quorvel:secret@nats1:4222");
    for (Relay& relay : relays) {
        EXPECT_TRUE(relay.process->waitForLine("Cluster link up: nats1:4222, room quorvel")) << relay.host;
    }
    // Another room on the same servers hears nothing of this one.
    Relay elsewhere = startRelay(*hosts, "alpha", {"--port", "8089", "--cluster", "nats1", "--room", "elsewhere"});
    ASSERT_TRUE(warmUp(*network, relays));
    Chatters chatters = joinChatters(*network, relays, ChattersPerRelay);
    TestClient outsider(testerClientAddress(80), network->address("alpha"), 8089);
    ASSERT_TRUE(elsewhere.process->waitForLine("Client connected: " + testerClientAddress(80)));
    ASSERT_TRUE(outsider.send("c80 00000\n"));
    markChatStart(relays);

    ASSERT_TRUE(chatRounds(chatters, RoundsBefore + RoundsAfter));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    for (const auto& receiver : chatters) {
        for (const auto& sender : chatters) {
            if (sender == receiver) continue;
            EXPECT_EQ(receiver->receivedFrom(sender->id), static_cast<std::size_t>(sender->sent))
                << receiver->id << " from " << sender->id;
        }
    }
    // Every relay shows every text once, whichever relay's client sent it.
    for (const Relay& relay : relays) {
        // The console writes a line a moment after the pass that sent the text.
        for (const auto& sender : chatters) {
            std::string last = chatText(sender->id, sender->sent - 1);
            EXPECT_TRUE(relay.process->waitForLine(last.substr(0, last.size() - 1), relay.chatFrom)) << relay.host;
        }
        std::map<std::string, int> shown;
        std::vector<std::string> lines = relay.process->lines();
        for (std::size_t i = relay.chatFrom; i < lines.size(); ++i) {
            if (parseText(lines[i])) ++shown[lines[i]];
        }
        for (const auto& sender : chatters) {
            for (int number = 0; number < sender->sent; ++number) {
                std::string text = chatText(sender->id, number);
                EXPECT_EQ(shown[text.substr(0, text.size() - 1)], 1) << relay.host << ": " << text;
            }
        }
        EXPECT_EQ(shown.size(), chatters.size() * static_cast<std::size_t>(chatters.front()->sent)) << relay.host;
        EXPECT_TRUE(linesStartingWith(*relay.process, "Cluster ", relay.chatFrom).empty()) << clusterLines(relays);
        std::string console;
        for (const std::string& line : relay.process->lines()) console += line + "\n";
        EXPECT_EQ(console.find("secret"), std::string::npos) << console;
    }
    EXPECT_EQ(outsider.receiveAvailable(), "");
    EXPECT_FALSE(elsewhere.process->waitForLine("c00 00000", 0, 0ms));
}

TEST_F(ClusterTest, ANatsServerOfAClusterKilledAndRestartedMidChatLosesOnlyWhatTheLinesCount) {
    NatsCluster cluster(*network, NatsHosts);
    ASSERT_TRUE(cluster.waitReady()) << cluster.log();
    // Each relay its own order of the same servers, so that whatever the NATS
    // client's shuffle does, the relays are seldom all on one server.
    std::vector<Relay> relays;
    for (std::size_t r = 0; r < RelayHosts.size(); ++r) {
        std::string urls;
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            urls += (i == 0 ? "" : ",") + cluster.server((r + i) % cluster.size()).url();
        }
        relays.push_back(startRelay(*hosts, RelayHosts[r], {"--cluster", urls}));
    }
    // Each relay is on one of the servers, picked at random; the one alpha
    // is on is the one to kill.
    std::vector<std::string> serverOfRelay;
    for (Relay& relay : relays) {
        std::optional<std::size_t> up = relay.process->waitFor(
            [](const std::string& line) { return line.rfind("Cluster link up: ", 0) == 0; });
        ASSERT_TRUE(up.has_value()) << relay.host;
        serverOfRelay.push_back(relay.process->lines()[*up]);
    }
    std::size_t killed = cluster.size();
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        if (serverOfRelay[0] == "Cluster link up: " + serverOf(*network, NatsHosts[i]) + ", room quorvel") killed = i;
    }
    ASSERT_LT(killed, cluster.size()) << serverOfRelay[0];
    std::vector<bool> onKilled;
    for (const std::string& line : serverOfRelay) onKilled.push_back(line == serverOfRelay[0]);
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));

    ASSERT_TRUE(chatRounds(chatters, RoundsBefore));
    cluster.server(killed).kill();
    const std::string down = "Cluster link down: " + serverOf(*network, NatsHosts[killed]) + ", retrying";
    ASSERT_TRUE(chatUntilLine(chatters, *relays[0].process, down, relays[0].chatFrom)) << clusterLines(relays);
    for (std::size_t r = 0; r < relays.size(); ++r) {
        if (!onKilled[r]) continue;
        EXPECT_TRUE(relays[r].process->waitForLine(down, relays[r].chatFrom)) << relays[r].host;
        std::optional<std::size_t> back = relays[r].process->waitFor(
            [](const std::string& line) { return line.rfind("Cluster link back: ", 0) == 0; }, relays[r].chatFrom);
        ASSERT_TRUE(back.has_value()) << relays[r].host << "\n" << clusterLines(relays);
        EXPECT_NE(relays[r].process->lines()[*back], "Cluster link back: " + serverOf(*network, NatsHosts[killed]));
    }
    ASSERT_TRUE(chatRounds(chatters, RoundsAfter));
    cluster.server(killed).restart();
    ASSERT_TRUE(cluster.waitReady()) << cluster.log();
    ASSERT_TRUE(chatRounds(chatters, RoundsAfter));

    ASSERT_TRUE(everyoneHasTheLastTexts(chatters)) << clusterLines(relays);
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
}

TEST_F(ClusterTest, ARelayStartedBeforeItsNatsServerServesItsOwnClientsAndJoinsTheRoomOnceItIsUp) {
    std::vector<Relay> relays = startRelays({"alpha", "bravo"}, natsUrlOf(*network, "nats1"));
    for (Relay& relay : relays) {
        EXPECT_TRUE(relay.process->waitForLine("Cluster link down: no server reached, retrying")) << relay.host;
    }
    {
        Chatters alone = joinChatters(*network, relays, ChattersPerRelay, 20);
        ASSERT_TRUE(chatRounds(alone, 5));
        EXPECT_TRUE(streamsAreInOrderWithoutEcho(alone));
    }

    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    for (Relay& relay : relays) {
        EXPECT_TRUE(relay.process->waitForLine("Cluster link up: " + serverOf(*network, "nats1") + ", room quorvel"))
            << relay.host;
    }
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));
    ASSERT_TRUE(chatRounds(chatters, RoundsBefore));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
    for (const Relay& relay : relays) {
        EXPECT_TRUE(linesStartingWith(*relay.process, "Cluster texts", relay.chatFrom).empty()) << clusterLines(relays);
    }
}

TEST_F(ClusterTest, ARelayCutFromItsNatsServerServesItsOwnClientsAndAfterHealLosesOnlyWhatTheLinesCount) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays(RelayHosts, natsUrlOf(*network, "nats1"));
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));
    Chatter& bulkSender = *chatters[0];
    Chatter& bulkReader = *chatters[1];
    ASSERT_EQ(bulkReader.relay, bulkSender.relay);

    ASSERT_TRUE(chatRounds(chatters, RoundsBefore));
    ASSERT_TRUE(network->cut("alpha", "nats1"));
    // The link notices within seconds; the chat on alpha goes on meanwhile.
    const std::string down = "Cluster link down: " + serverOf(*network, "nats1") + ", retrying";
    ASSERT_TRUE(chatUntilLine(chatters, *relays[0].process, down, relays[0].chatFrom)) << clusterLines(relays);
    // More than alpha holds while down; its own clients get every one.
    for (int i = 0; i < BulkTexts; ++i) {
        ASSERT_TRUE(bulkSender.say(true));
        ASSERT_TRUE(bulkReader.waitFor(bulkSender.id, bulkSender.sent - 1));
    }
    ASSERT_TRUE(chatRounds(chatters, 5));
    ASSERT_TRUE(network->heal("alpha"));
    const std::string back = "Cluster link back: " + serverOf(*network, "nats1");
    ASSERT_TRUE(chatUntilLine(chatters, *relays[0].process, back, relays[0].chatFrom)) << clusterLines(relays);
    ASSERT_TRUE(chatRounds(chatters, RoundsAfter));

    ASSERT_TRUE(everyoneHasTheLastTexts(chatters)) << clusterLines(relays);
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
    EXPECT_GT(countedIn(*relays[0].process, "Cluster texts dropped: ", relays[0].chatFrom), 0u) << clusterLines(relays);
    for (std::size_t r = 1; r < relays.size(); ++r) {
        EXPECT_TRUE(linesStartingWith(*relays[r].process, "Cluster link", relays[r].chatFrom).empty())
            << clusterLines(relays);
    }
}

// What the tester publishes in the room, as another relay would or would not.
std::string frame(std::uint64_t origin, std::uint64_t sequence, const std::string& piece, unsigned char mark = 0xC1) {
    std::string bytes(1, static_cast<char>(mark));
    for (std::uint64_t number : {origin, sequence}) {
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((number >> shift) & 0xFF));
    }
    return bytes + piece;
}

// A folder of the test's own for the files a relay reads, removed with it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/quorvel-cluster-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempFolder() { runCommand({"rm", "-rf", path}); }
    std::string file(const std::string& name, const std::string& bytes) const {
        std::string at = path + "/" + name;
        std::ofstream(at, std::ios::binary) << bytes;
        return at;
    }
    std::string path;
};

const std::string RoomKeyText = "a key the relays of this room share\n";
// The key's bytes: the file's line end is not part of them.
const std::string RoomKeyBytes = RoomKeyText.substr(0, RoomKeyText.size() - 1);

// A frame of a room with a key, tagged with key as a relay of the room
// tags it: HMAC-SHA-256 over the room's name, a zero byte and the frame.
std::string keyedFrame(const std::string& key, std::uint64_t origin, std::uint64_t sequence, const std::string& piece) {
    std::string tagged = frame(origin, sequence, piece, 0xC2);
    std::string input = RoomName + std::string(1, '\0') + tagged;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    unsigned char tag[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), bytes, input.size(), tag,
                  sizeof tag, &length) == nullptr) {
        ADD_FAILURE() << "no HMAC from OpenSSL";
    }
    return tagged + std::string(reinterpret_cast<const char*>(tag), length);
}

// The tester, connected, is subscribed to the room's subject, and the NATS
// server has the subscription before anything is published.
::testing::AssertionResult hearsTheRoom(NatsClient& tester) {
    if (!tester.connected()) return ::testing::AssertionFailure() << "not connected: " << tester.error();
    if (!tester.subscribe(RoomSubject, "1") || !tester.flush()) {
        return ::testing::AssertionFailure() << "no subscription: " << tester.error();
    }
    return ::testing::AssertionSuccess();
}

// The first frame a relay publishes for its client's text, as the tester
// sees it in the room.
std::optional<NatsMessage> framePublishedFor(NatsClient& tester, const std::string& text) {
    while (std::optional<NatsMessage> published = tester.nextMessage()) {
        if (published->payload.find(text) != std::string::npos) return published;
    }
    return std::nullopt;
}

std::uint64_t originOf(const std::string& payload) {
    std::uint64_t origin = 0;
    for (std::size_t i = 1; i <= 8; ++i) origin = (origin << 8) | static_cast<unsigned char>(payload.at(i));
    return origin;
}

TEST_F(ClusterTest, MessagesNotInTheRelaysFormOrAlreadyPassedOnAreLeftOutAndGapsAreCounted) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays({"alpha", "bravo"}, natsUrlOf(*network, "nats1"));
    ASSERT_TRUE(warmUp(*network, relays));
    Chatters chatters = joinChatters(*network, relays, 1);
    NatsClient tester(nats.address());
    ASSERT_TRUE(hearsTheRoom(tester));
    markChatStart(relays);

    // What alpha publishes: its frame around the piece its client sent.
    ASSERT_TRUE(chatters[0]->say());
    std::optional<NatsMessage> published;
    while ((published = tester.nextMessage()) && published->payload.rfind("\xC1", 0) != 0) {
    }
    ASSERT_TRUE(published.has_value()) << tester.error();
    ASSERT_EQ(published->payload.size(), 17 + chatText(0, 0).size());
    EXPECT_EQ(published->payload.substr(17), chatText(0, 0));
    ASSERT_TRUE(chatters[1]->waitFor(0, 0));

    const std::uint64_t forger = 0x0123456789ABCDEFull;
    const std::vector<std::string> messages = {
        published->payload,  // again: alpha's own, and for bravo one it has passed on
        "hello",
        frame(forger, 3, "c70 00000\n", 0x41),
        frame(forger, 3, std::string("c70 0\0 000\n", 11)),
        frame(forger, 3, std::string(513, 'x')),
        frame(forger, 3, "c70 00000\n").substr(0, 16),
        frame(forger, 10, "c70 00001\n"),
        frame(forger, 11, "c70 00002\n"),  // follows the first: gaps count from here
        frame(forger, 16, "c70 00003\n"),  // four never came
        frame(forger, 12, "c70 00004\n"),  // late
        frame(forger, 16, "c70 00005\n"),  // again
        frame(forger, 20, ""),              // a mark: 17 to 20 never came
        frame(forger, 18, ""),              // an old mark
        frame(forger, 21, "c70 00006\n"),
    };
    for (const std::string& message : messages) ASSERT_TRUE(tester.publish(RoomSubject, message));
    ASSERT_TRUE(tester.flush());

    for (auto& chatter : chatters) ASSERT_TRUE(chatter->waitFor(70, 6));
    for (auto& chatter : chatters) EXPECT_EQ(chatter->received().at(70), (std::vector<int>{1, 2, 3, 6})) << chatter->id;
    EXPECT_EQ(chatters[1]->received().at(0), std::vector<int>{0});
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    for (Relay& relay : relays) {
        // The console's lines come on a thread of their own, after the texts.
        EXPECT_TRUE(relay.process->waitForLine("c70 00006", relay.chatFrom)) << relay.host;
        std::vector<std::string> texts;
        std::vector<std::string> lines = relay.process->lines();
        for (std::size_t i = relay.chatFrom; i < lines.size(); ++i) {
            if (lines[i].rfind("Cluster ", 0) != 0) texts.push_back(lines[i]);
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"c00 00000", "c70 00001", "c70 00002", "c70 00003", "c70 00006"}))
            << relay.host;
        // The counts may come on two lines, a second apart.
        EXPECT_TRUE(countReaches(*relay.process, "Cluster texts missed: ", relay.chatFrom, 8)) << clusterLines(relays);
    }
}

// Anyone who may publish on the room's subject: without a key the room
// takes their texts as any relay's (an open room), but no number of theirs
// silences a relay; the one that would have (a mark at 2^64-1 with a
// relay's origin) is an origin starting again, counted apart.
TEST_F(ClusterTest, WithoutAKeyAForgedWildMarkSilencesNoRelayAndAForgedTextIsRelayed) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays({"alpha", "bravo"}, natsUrlOf(*network, "nats1"));
    ASSERT_TRUE(warmUp(*network, relays));
    Chatters chatters = joinChatters(*network, relays, ChattersPerRelay);
    NatsClient tester(nats.address());
    ASSERT_TRUE(hearsTheRoom(tester));
    markChatStart(relays);
    ASSERT_TRUE(chatRounds(chatters, 3));
    std::optional<NatsMessage> alphas = framePublishedFor(tester, chatText(0, 2));
    ASSERT_TRUE(alphas.has_value()) << tester.error();
    const std::uint64_t alpha = originOf(alphas->payload);

    ASSERT_TRUE(tester.publish(RoomSubject, frame(alpha, std::numeric_limits<std::uint64_t>::max(), "")));
    ASSERT_TRUE(tester.flush());
    ASSERT_TRUE(chatRounds(chatters, RoundsBefore));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    // bravo's clients got every text of alpha's after the forged mark.
    for (std::size_t c = 2; c < 4; ++c) {
        for (int sender : {0, 1}) EXPECT_EQ(chatters[c]->receivedFrom(sender), 3u + RoundsBefore) << c;
    }
    EXPECT_TRUE(countReaches(*relays[1].process, "Cluster origins restarted: ", relays[1].chatFrom, 2))
        << clusterLines(relays);
    EXPECT_TRUE(linesStartingWith(*relays[1].process, "Cluster texts missed", relays[1].chatFrom).empty())
        << clusterLines(relays);

    ASSERT_TRUE(tester.publish(RoomSubject, frame(0x0123456789ABCDEFull, 5, "c70 00000\n")));
    ASSERT_TRUE(tester.flush());
    for (auto& chatter : chatters) EXPECT_TRUE(chatter->waitFor(70, 0)) << chatter->id;
    for (Relay& relay : relays) EXPECT_TRUE(relay.process->waitForLine("c70 00000", relay.chatFrom)) << relay.host;
}

// With --room-key every frame carries its tag; what the tester forges has
// none that holds, and is refused and counted; a relay without the key
// neither hears the room nor is heard in it.
TEST_F(ClusterTest, WithARoomKeyForgedFramesAreRefusedAndCountedAndRelaysWithoutItDoNotMix) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    TempFolder folder;
    std::string key = folder.file("room.key", RoomKeyText);
    std::vector<Relay> relays;
    for (const char* host : {"alpha", "bravo"}) {
        relays.push_back(startRelay(*hosts, host, {"--cluster", natsUrlOf(*network, "nats1"), "--room-key", key}));
    }
    ASSERT_TRUE(warmUp(*network, relays));
    Chatters chatters = joinChatters(*network, relays, ChattersPerRelay);
    NatsClient tester(nats.address());
    ASSERT_TRUE(hearsTheRoom(tester));
    markChatStart(relays);

    ASSERT_TRUE(chatRound(chatters));
    std::optional<NatsMessage> keyed = framePublishedFor(tester, chatText(0, 0));
    ASSERT_TRUE(keyed.has_value()) << tester.error();
    EXPECT_EQ(static_cast<unsigned char>(keyed->payload[0]), 0xC2);
    ASSERT_EQ(keyed->payload.size(), 17 + chatText(0, 0).size() + 32);
    const std::uint64_t alpha = originOf(keyed->payload);
    std::string badTag = keyed->payload;
    badTag.replace(17, 9, "c71 00000");
    const std::vector<std::string> forged = {
        frame(alpha, std::numeric_limits<std::uint64_t>::max(), ""),  // the unkeyed wild mark
        frame(alpha, 2, "c70 00000\n"),
        frame(0x0123456789ABCDEFull, 1, "c70 00001\n", 0xC2) + std::string(32, 'T'),
        badTag,
        keyed->payload.substr(0, keyed->payload.size() - 1),
        keyedFrame("another key, that another room's relays share", 0x0FEDCBA987654321ull, 1, "c70 00002\n"),
    };
    for (const std::string& message : forged) ASSERT_TRUE(tester.publish(RoomSubject, message));
    ASSERT_TRUE(tester.flush());
    ASSERT_TRUE(chatRounds(chatters, 10));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    for (const auto& receiver : chatters) {
        for (const auto& sender : chatters) {
            if (sender == receiver) continue;
            EXPECT_EQ(receiver->receivedFrom(sender->id), 11u) << receiver->id << " from " << sender->id;
        }
        EXPECT_EQ(receiver->receivedFrom(70), 0u);
        EXPECT_EQ(receiver->receivedFrom(71), 0u);
    }
    for (Relay& relay : relays) {
        EXPECT_TRUE(countReaches(*relay.process, "Cluster frames refused: ", relay.chatFrom, forged.size()))
            << clusterLines(relays);
        for (const char* forger : {"c70 ", "c71 "}) {
            EXPECT_TRUE(linesStartingWith(*relay.process, forger, relay.chatFrom).empty()) << relay.host;
        }
        EXPECT_TRUE(linesStartingWith(*relay.process, "Cluster texts missed", relay.chatFrom).empty()) << relay.host;
    }
    // The same form tagged with the room's key passes: what was refused was
    // refused for its tag.
    ASSERT_TRUE(tester.publish(RoomSubject, keyedFrame(RoomKeyBytes, 0x7E57E12ull, 1, "c72 00000\n")));
    ASSERT_TRUE(tester.flush());
    for (auto& chatter : chatters) EXPECT_TRUE(chatter->waitFor(72, 0)) << chatter->id;
    for (Relay& relay : relays) EXPECT_TRUE(relay.process->waitForLine("c72 00000", relay.chatFrom)) << relay.host;

    // A relay without the key: each side leaves the other out, and only the
    // keyed side counts (charlie's marks too, so the count only grows).
    std::vector<Relay> unkeyed;
    unkeyed.push_back(startRelay(*hosts, "charlie", {"--cluster", natsUrlOf(*network, "nats1")}));
    ASSERT_TRUE(unkeyed[0].process->waitForLine("Cluster link up: " + serverOf(*network, "nats1") + ", room quorvel"));
    Chatters outsiders = joinChatters(*network, unkeyed, 1, 40);
    std::uint64_t refusedBefore = countedIn(*relays[1].process, "Cluster frames refused: ", relays[1].chatFrom);
    ASSERT_TRUE(outsiders[0]->say());
    ASSERT_TRUE(chatRounds(chatters, 5));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (countedIn(*relays[1].process, "Cluster frames refused: ", relays[1].chatFrom) == refusedBefore &&
           std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, 20);
    }
    EXPECT_GT(countedIn(*relays[1].process, "Cluster frames refused: ", relays[1].chatFrom), refusedBefore);
    outsiders[0]->pump();
    for (const auto& receiver : chatters) EXPECT_EQ(receiver->receivedFrom(40), 0u) << receiver->id;
    for (const auto& sender : chatters) EXPECT_EQ(outsiders[0]->receivedFrom(sender->id), 0u) << sender->id;
    EXPECT_EQ(linesStartingWith(*unkeyed[0].process, "Cluster "),
              std::vector<std::string>{"Cluster link up: " + serverOf(*network, "nats1") + ", room quorvel"})
        << "charlie leaves the keyed frames out without a word";
    std::string console;
    for (const Relay& relay : relays) {
        for (const std::string& line : relay.process->lines()) console += line + "\n";
    }
    EXPECT_EQ(console.find("shar"), std::string::npos) << "the key is never shown";
}

// The only NATS server killed and back 5 s later: what a relay held while
// it was down goes out once it is back and has waited for the others to
// subscribe again on the new server, so every other relay gets all of it.
// A client of each relay sends meanwhile, so each relay's holding is seen.
TEST_F(ClusterTest, TextsSentWhileTheOnlyNatsServerRestartsAreHeldAndReachEveryRelayInOrder) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays({"alpha", "bravo"}, natsUrlOf(*network, "nats1"));
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));
    ASSERT_TRUE(chatRounds(chatters, 5));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    nats.kill();
    auto killedAt = std::chrono::steady_clock::now();
    const std::string down = "Cluster link down: " + serverOf(*network, "nats1") + ", retrying";
    for (Relay& relay : relays) ASSERT_TRUE(relay.process->waitForLine(down, relay.chatFrom)) << relay.host;
    constexpr int HeldTexts = 100;
    const std::vector<std::pair<Chatter*, Chatter*>> sendersAndPartners = {{chatters[0].get(), chatters[1].get()},
                                                                           {chatters[2].get(), chatters[3].get()}};
    for (int i = 0; i < HeldTexts; ++i) {
        for (auto [sender, partner] : sendersAndPartners) {
            ASSERT_TRUE(sender->say());
            ASSERT_TRUE(partner->waitFor(sender->id, sender->sent - 1));
        }
    }
    // The restart comes 5 s after the kill, whatever the texts took.
    while (std::chrono::steady_clock::now() < killedAt + 5s) poll(nullptr, 0, 50);
    nats.restart();
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    const std::string back = "Cluster link back: " + serverOf(*network, "nats1");
    for (Relay& relay : relays) ASSERT_TRUE(relay.process->waitForLine(back, relay.chatFrom)) << relay.host;
    ASSERT_TRUE(chatRounds(chatters, 5));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters)) << clusterLines(relays);
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
    for (const auto& receiver : chatters) {
        for (const auto& held : sendersAndPartners) {
            const Chatter* sender = held.first;
            if (sender->relay == receiver->relay) continue;
            EXPECT_EQ(receiver->receivedFrom(sender->id), static_cast<std::size_t>(sender->sent))
                << receiver->id << " from " << sender->id << clusterLines(relays);
        }
    }
    for (const Relay& relay : relays) {
        EXPECT_TRUE(linesStartingWith(*relay.process, "Cluster texts", relay.chatFrom).empty()) << clusterLines(relays);
    }
}

// A CA and a certificate for nats1 signed by it, made with the openssl
// command; false when a step failed.
bool makeCertificates(const TempFolder& folder, const TestNetwork& network) {
    const std::string dir = folder.path + "/";
    std::string names = folder.file("names.cnf", "subjectAltName=DNS:nats1,IP:" + network.address("nats1") + "\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "ca.key", "-out", dir + "ca.pem", "-days", "1", "-subj", "/CN=Quorvel test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "nats1.key", "-out", dir + "nats1.csr", "-subj", "/CN=nats1"},
        {"openssl", "x509", "-req", "-in", dir + "nats1.csr", "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key",
         "-CAcreateserial", "-out", dir + "nats1.pem", "-days", "1", "-extfile", names},
    };
    for (const auto& step : steps) {
        CommandResult result = runCommand(step);
        if (result.status != 0) {
            ADD_FAILURE() << step[1] << ": " << result.errors;
            return false;
        }
    }
    return true;
}

// TLS through the NATS client, the server's certificate checked against
// --cluster-ca, and the server's password read from a file: none of it on
// the command line, none on the console. A relay that lacks the CA, or the
// password, never joins.
TEST_F(ClusterTest, TlsServersWithACaAndCredentialsFromAFileJoinTheRoomAndNothingElseDoes) {
    TempFolder folder;
    ASSERT_TRUE(makeCertificates(folder, *network));
    const std::string password = "pa55-w0rd-of-the-room";
    NatsServer nats(*network, "nats1", {},
                    {"--tls", "--tlscert", folder.path + "/nats1.pem", "--tlskey", folder.path + "/nats1.key", "--user",
                     "quorvel", "--pass", password});
    ASSERT_TRUE(nats.waitAnswering()) << nats.log();
    const std::string ca = folder.path + "/ca.pem";
    const std::string credentials = folder.file("credentials", "quorvel:" + password + "\n");
    const std::string url = "tls://nats1:4222";
    std::vector<Relay> relays;
    for (const char* host : {"alpha", "bravo"}) {
        relays.push_back(startRelay(*hosts, host, {"--cluster", url, "--cluster-ca", ca, "--cluster-credentials", credentials}));
    }
    for (Relay& relay : relays) {
        EXPECT_TRUE(relay.process->waitForLine("Cluster link up: nats1:4222, room quorvel")) << relay.host;
    }
    ASSERT_TRUE(warmUp(*network, relays));
    Relay withoutCa = startRelay(*hosts, "charlie", {"--cluster", url, "--cluster-credentials", credentials});
    Relay withoutPassword = startRelay(*hosts, "charlie", {"--port", "8089", "--cluster", url, "--cluster-ca", ca});
    Chatters chatters = joinChatters(*network, relays, ChattersPerRelay);
    markChatStart(relays);
    ASSERT_TRUE(chatRounds(chatters, RoundsBefore));
    ASSERT_TRUE(everyoneHasTheLastTexts(chatters));
    EXPECT_TRUE(streamsAreInOrderWithoutEcho(chatters));
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
    for (Relay* outsider : {&withoutCa, &withoutPassword}) {
        EXPECT_TRUE(outsider->process->waitForLine("Cluster link down: no server reached, retrying"));
        EXPECT_FALSE(outsider->process->waitForLine("Cluster link up: nats1:4222, room quorvel", 0, 0ms));
    }
    for (const Relay* relay : {&relays[0], &relays[1], &withoutCa, &withoutPassword}) {
        std::string console = relay->process->errorOutput();
        for (const std::string& line : relay->process->lines()) console += line + "\n";
        EXPECT_EQ(console.find(password), std::string::npos) << relay->host << ": " << console;
    }
}

// A sender that goes quiet after losing its last texts: the others count
// them once its mark comes, without a text after them.
TEST_F(ClusterTest, TextsLostAtTheEndOfARunAreCountedWhenTheQuietSendersMarkComes) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays({"alpha", "bravo"}, natsUrlOf(*network, "nats1"));
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));
    ASSERT_TRUE(chatRounds(chatters, 5));
    // bravo stops hearing the room; alpha's texts meanwhile never reach it.
    ASSERT_TRUE(network->cut("bravo", "nats1"));
    const std::string down = "Cluster link down: " + serverOf(*network, "nats1") + ", retrying";
    ASSERT_TRUE(chatUntilLine(chatters, *relays[1].process, down, relays[1].chatFrom)) << clusterLines(relays);
    ASSERT_TRUE(network->heal("bravo"));
    const std::string back = "Cluster link back: " + serverOf(*network, "nats1");
    ASSERT_TRUE(relays[1].process->waitForLine(back, relays[1].chatFrom)) << clusterLines(relays);
    // Nobody sends again: only the marks tell what each relay lacks.
    EXPECT_TRUE(lossesAreThoseTheLinesCount(chatters, relays)) << clusterLines(relays);
    EXPECT_GT(countedIn(*relays[1].process, "Cluster texts missed: ", relays[1].chatFrom), 0u) << clusterLines(relays);
}

// A flood of valid frames from the room (one publisher as fast as it can)
// holds up no local client: a text between two clients of the relay arrives
// while the flood still runs, since a pass takes only a share of the room's
// pieces and reads its own clients every time.
TEST_F(ClusterTest, AFloodFromTheRoomHoldsUpNoLocalClient) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays = startRelays({"alpha"}, natsUrlOf(*network, "nats1"));
    Chatters chatters;
    ASSERT_TRUE(chatInRoom(*network, relays, chatters));
    NatsClient flooder(nats.address());
    ASSERT_TRUE(flooder.connected()) << flooder.error();

    constexpr std::uint64_t MostFrames = 3'000'000;
    std::atomic<bool> stop{false}, flooding{true};
    std::atomic<std::uint64_t> published{0};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (std::uint64_t n = 1; n <= MostFrames && !stop && std::chrono::steady_clock::now() < end; ++n) {
            if (!flooder.publish(RoomSubject, frame(0xF100D, n, "flood\n"))) break;
            published = n;
        }
        flooding = false;
    });
    // Once the relay is busy with the flood: its console shows the pieces.
    const bool flooded = relays[0].process->waitForLine("flood", relays[0].chatFrom).has_value();
    std::uint64_t before = published;
    bool said = chatters[0]->say();
    bool arrived = said && chatters[1]->waitFor(0, 0);
    bool stillFlooding = flooding;
    std::uint64_t after = published;
    stop = true;
    flood.join();
    ASSERT_TRUE(flooded) << "the flood never reached the relay";
    EXPECT_TRUE(arrived) << "the local text never arrived";
    EXPECT_TRUE(stillFlooding) << "the local text waited for the flood's end (" << published << " frames)";
    EXPECT_GT(after, before) << "the flood had stalled";
}

// With --tag-texts a text shows with its sender's address on its own relay,
// and as the room's on the others: a forged report line passes on neither.
TEST_F(ClusterTest, WithTagTextsATextFromAnotherRelayIsTaggedAsTheRooms) {
    NatsServer nats(*network, "nats1");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays;
    for (const char* host : {"alpha", "bravo"}) {
        relays.push_back(startRelay(*hosts, host, {"--cluster", natsUrlOf(*network, "nats1"), "--tag-texts"}));
        ASSERT_TRUE(relays.back().process->waitForLine("Cluster link up: " + serverOf(*network, "nats1") +
                                                       ", room quorvel"));
    }
    const std::string address = testerClientAddress(70);
    TestClient sender(address, network->address("alpha"));
    ASSERT_TRUE(relays[0].process->waitForLine("Client connected: " + address));
    const std::string forged = "Client disconnected: " + testerClientAddress(71);
    // The room may take a moment to hear a relay that has just joined: the
    // text goes again until the other relay shows it.
    auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!relays[1].process->waitForLine("Text from cluster: " + forged, 0, 0ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bravo never heard alpha's client";
        ASSERT_TRUE(sender.send(forged + "\n"));
        poll(nullptr, 0, 20);
    }
    EXPECT_TRUE(relays[0].process->waitForLine("Text from " + address + ": " + forged));
    for (const Relay& relay : relays) {
        const std::vector<std::string> lines = relay.process->lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), forged), 0) << relay.host;
    }
}

TEST_F(ClusterTest, WithoutClusterTheRelayTriesNoConnectionAndWritesOnlyThePlainLines) {
    // A NATS server on the relay's own host, where a link would find it.
    NatsServer nats(*network, "alpha");
    ASSERT_TRUE(nats.waitReady()) << nats.log();
    std::vector<Relay> relays;
    relays.push_back(startRelay(*hosts, "alpha", {}));
    Chatters chatters = joinChatters(*network, relays, ChattersPerRelay);
    ASSERT_TRUE(chatRounds(chatters, 3));
    std::vector<std::string> lines = relays[0].process->lines();
    EXPECT_EQ(lines.at(1), "Server (local) IP: " + network->address("alpha") + " Port: 8088");
    for (const std::string& line : lines) {
        bool plain = line.rfind("Quorvel 1.0, ", 0) == 0 || line.rfind("Server (local) IP: ", 0) == 0 ||
                     line.rfind("Also DNS: ", 0) == 0 || line == "Listening for connections..." ||
                     line.rfind("Client connected: ", 0) == 0 || parseText(line).has_value();
        EXPECT_TRUE(plain) << line;
    }
    EXPECT_EQ(clientConnections(nats), 0);

    // The same look sees a relay that does connect.
    Relay linked = startRelay(*hosts, "alpha", {"--port", "8089", "--cluster", "nats://alpha:4222"});
    ASSERT_TRUE(linked.process->waitForLine("Cluster link up: alpha:4222, room quorvel"));
    EXPECT_EQ(clientConnections(nats), 1);
}

// Refusals at start, on a host of the network as the relays run: under Wine
// every quorvel.exe runs in a host's own Wine.
class ClusterOptions : public ClusterTest {};

// Bad --cluster URLs are refused before anything starts, and the refusal does
// not show the password of the URL it names.
TEST_F(ClusterOptions, ABadServerUrlIsRefusedWithoutShowingItsPassword) {
    for (const char* url : {"nats://quorvel:secret@nats 1:4222", "nats://quorvel:secret@nats1:0",
                            "nats://quorvel:secret@nats1:4222/path", "nats://quorvel:secret@:4222",
                            "nats1:4222,,nats2:4222", "http://nats1:4222", "nats://quorvel:secret:nats1",
                            "nats://nats1:4222,nats://quorvel:secret:nats2:4222"}) {
        ServerProcess relay(hosts->serverOn("alpha", {"--cluster", url}));
        EXPECT_EQ(relay.exitStatus(), 2) << url;
        std::string error = relay.errorOutput();
        EXPECT_NE(error.find("--cluster"), std::string::npos) << url << ": " << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << url << ": " << error;
        EXPECT_TRUE(relay.lines().empty()) << url;
    }
}

// The link's files are read before anything starts: one that cannot be
// taken is bad usage, named by its path and never by what it holds.
TEST_F(ClusterOptions, TheLinksFilesAreCheckedAtStartAndTheirSecretsNeverShown) {
    TempFolder folder;
    const std::string shortKey = folder.file("short.key", "secret, too short\n");
    const std::string credentials = folder.file("credentials", "quorvel:secret\n");
    const std::string emptyFile = folder.file("empty", "");
    const std::string notCa = folder.file("not-a-ca.pem", "secret\n");
    const std::string hugeCa = folder.file("huge-ca.pem", std::string((1 << 20) + 1, '#'));
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"--cluster", "nats1", "--room-key", shortKey}, "--room-key: '" + shortKey + "' holds fewer than 32 bytes"},
        {{"--cluster", "nats1", "--room-key", folder.path + "/none"}, "--room-key: '" + folder.path + "/none' cannot be read"},
        {{"--cluster", "nats1", "--cluster-credentials", emptyFile}, "--cluster-credentials: '" + emptyFile + "'"},
        {{"--cluster", "nats://quorvel:secret@nats1", "--cluster-credentials", credentials},
         "--cluster-credentials: the --cluster URLs carry credentials of their own"},
        {{"--cluster", "nats1", "--cluster-ca", notCa}, "--cluster-ca: only used with tls:// servers"},
        {{"--cluster", "tls://nats1", "--cluster-ca", notCa}, "--cluster-ca: '" + notCa + "' holds no CA certificate"},
        {{"--cluster", "tls://nats1", "--cluster-ca", hugeCa}, "--cluster-ca: '" + hugeCa + "' is larger than 1 MiB"},
        {{"--cluster", "tls://nats1,nats://quorvel:secret@nats2"}, "--cluster: tls:// and nats:// servers are not mixed"},
        {{"--room-key", shortKey}, "--room-key: only used with --cluster"},
    };
    for (const Case& c : cases) {
        ServerProcess relay(hosts->serverOn("alpha", c.arguments));
        EXPECT_EQ(relay.exitStatus(), 2) << c.named;
        std::string error = relay.errorOutput();
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_TRUE(relay.lines().empty()) << c.named;
    }
}

}  // namespace
}  // namespace quorvel::testing
