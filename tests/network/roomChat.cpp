#include "tests/network/roomChat.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BulkTextSize = 500;
// Between two warm-up texts of a relay that has not been heard yet.
constexpr int WarmUpPaceMs = 100;
// Between two looks at lines that have not come yet.
constexpr int LookAgainMs = 20;

std::chrono::milliseconds left(Clock::time_point deadline) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(remaining, std::chrono::milliseconds(0));
}

std::string textHead(char kind, int sender, int number) {
    char head[32];
    int length = std::snprintf(head, sizeof head, "%c%02d %05d", kind, sender, number);
    return std::string(head, static_cast<std::size_t>(length));
}

const Chatter* partnerOf(const Chatters& chatters, const Chatter& chatter) {
    for (const auto& other : chatters) {
        if (other.get() != &chatter && other->relay == chatter.relay) return other.get();
    }
    return nullptr;
}

bool heardFromEveryOther(const std::vector<Relay>& relays, const std::vector<std::size_t>& from) {
    for (std::size_t j = 0; j < relays.size(); ++j) {
        std::vector<std::string> lines = relays[j].process->lines();
        for (std::size_t i = 0; i < relays.size(); ++i) {
            if (i == j) continue;
            const std::string prefix = "warm " + relays[i].host + " ";
            bool heard = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from[j], lines.size())),
                                     lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
            if (!heard) return false;
        }
    }
    return true;
}

// As the kernel names a process: its program's file name, cut to 15 bytes.
std::string programName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1).substr(0, 15);
}

std::string processName(pid_t process) {
    std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string chatText(int sender, int number) {
    return textHead('c', sender, number) + "\n";
}

std::string bulkText(int sender, int number) {
    std::string text = textHead('b', sender, number) + " ";
    text.resize(BulkTextSize - 1, 'x');
    return text + "\n";
}

std::optional<TextId> parseText(const std::string& line) {
    TextId id;
    char kind = 0;
    if (line.size() < 9 || std::sscanf(line.c_str(), "%c%2d %5d", &kind, &id.sender, &id.number) != 3) {
        return std::nullopt;
    }
    std::string whole = kind == 'c'   ? chatText(id.sender, id.number)
                        : kind == 'b' ? bulkText(id.sender, id.number)
                                      : "";
    if (whole.empty() || whole.substr(0, whole.size() - 1) != line) return std::nullopt;
    return id;
}

RoomHosts::RoomHosts(const TestNetwork& testNetwork) : network(testNetwork) {}

ServerOptions RoomHosts::serverOn(const std::string& host, const std::vector<std::string>& arguments) {
    ServerOptions options;
    options.arguments = arguments;
    auto native = serverTarget().programOnHost.find(host);
    if (native != serverTarget().programOnHost.end()) options.nativeProgram = native->second;
    bool underWine = serverTarget().underWine && options.nativeProgram.empty();
    options.launcher = underWine ? wineLauncher(host) : network.launcher(host);
    return options;
}

std::vector<std::string> RoomHosts::wineLauncher(const std::string& host) {
    std::unique_ptr<WineHost>& hostsWine = wine[host];
    if (!hostsWine) {
        hostsWine = std::make_unique<WineHost>(network, host, serverTarget().winePrefix);
        if (!hostsWine->waitReady(Patience)) {
            ADD_FAILURE() << hostsWine->failure();
            hostsWine.reset();
            // One that starts nothing: quorvel.exe never runs outside a host's own Wine.
            return {"false"};
        }
    }
    return hostsWine->launcher();
}

Relay startRelay(RoomHosts& hosts, const std::string& host, const std::vector<std::string>& arguments) {
    ServerOptions options = hosts.serverOn(host, arguments);
    std::string program = options.nativeProgram.empty() ? serverTarget().program : options.nativeProgram;
    Relay relay{host, std::make_unique<ServerProcess>(options)};
    EXPECT_TRUE(relay.process->waitUntilListening()) << host << ": " << relay.process->errorOutput();
    // The build meant for the host, which a room of both builds relies on:
    // Wine names the process after the .exe, as Linux after its program.
    EXPECT_EQ(processName(relay.process->pid()), programName(program)) << host;
    return relay;
}

std::uint64_t countedIn(const ServerProcess& relay, const std::string& prefix, std::size_t from) {
    std::uint64_t sum = 0;
    for (const std::string& line : linesStartingWith(relay, prefix, from)) {
        sum += std::stoull(line.substr(prefix.size()));
    }
    return sum;
}

std::vector<std::string> linesStartingWith(const ServerProcess& relay, const std::string& prefix, std::size_t first) {
    std::vector<std::string> lines = relay.lines();
    std::vector<std::string> found;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) found.push_back(lines[i]);
    }
    return found;
}

Chatter::Chatter(int chatterId, std::size_t relayIndex, const std::string& relayAddress)
    : id(chatterId), relay(relayIndex), client(testerClientAddress(chatterId), relayAddress) {}

bool Chatter::say(bool bulk) {
    std::string text = bulk ? bulkText(id, sent) : chatText(id, sent);
    ++sent;
    return client.send(text);
}

void Chatter::take(const std::string& bytes) {
    partial += bytes;
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partial.substr(start, end - start);
        if (std::optional<TextId> text = parseText(line)) bySender[text->sender].push_back(text->number);
        else if (line.rfind("warm ", 0) != 0) ++strays;
    }
    partial.erase(0, start);
}

void Chatter::pump() {
    take(client.receiveAvailable());
}

bool Chatter::waitFor(int sender, int number, std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    for (;;) {
        pump();
        auto found = bySender.find(sender);
        if (found != bySender.end() && !found->second.empty() && found->second.back() >= number) return true;
        if (left(deadline).count() == 0) return false;
        pollfd entry{client.descriptor(), POLLIN, 0};
        poll(&entry, 1, static_cast<int>(left(deadline).count()));
    }
}

std::size_t Chatter::receivedFrom(int sender) const {
    auto found = bySender.find(sender);
    return found == bySender.end() ? 0 : found->second.size();
}

Chatters joinChatters(const TestNetwork& network, std::vector<Relay>& relays, int perRelay, int firstId) {
    Chatters chatters;
    int id = firstId;
    for (std::size_t r = 0; r < relays.size(); ++r) {
        std::size_t from = relays[r].process->lineCount();
        for (int i = 0; i < perRelay; ++i, ++id) {
            chatters.push_back(std::make_unique<Chatter>(id, r, network.address(relays[r].host)));
            EXPECT_TRUE(chatters.back()->client.connected()) << chatters.back()->client.error();
            EXPECT_TRUE(relays[r].process->waitForLine("Client connected: " + testerClientAddress(id), from));
        }
    }
    return chatters;
}

::testing::AssertionResult warmUp(const TestNetwork& network, std::vector<Relay>& relays) {
    // Addresses of their own, after those of any chatter.
    constexpr int FirstWarmAddress = 90;
    std::vector<std::unique_ptr<TestClient>> warm;
    std::vector<std::size_t> from;
    for (std::size_t r = 0; r < relays.size(); ++r) {
        from.push_back(relays[r].process->lineCount());
        std::string address = testerClientAddress(FirstWarmAddress + static_cast<int>(r));
        warm.push_back(std::make_unique<TestClient>(address, network.address(relays[r].host)));
        if (!relays[r].process->waitForLine("Client connected: " + address, from.back())) {
            return ::testing::AssertionFailure() << "no warm-up client on " << relays[r].host;
        }
    }
    auto deadline = Clock::now() + Patience;
    for (int round = 0; !heardFromEveryOther(relays, from); ++round) {
        if (left(deadline).count() == 0) return ::testing::AssertionFailure() << "the relays never heard each other";
        for (std::size_t r = 0; r < relays.size(); ++r) {
            warm[r]->send("warm " + relays[r].host + " " + std::to_string(round) + "\n");
        }
        poll(nullptr, 0, WarmUpPaceMs);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult chatRound(Chatters& chatters) {
    for (auto& chatter : chatters) {
        if (!chatter->say()) return ::testing::AssertionFailure() << "chatter " << chatter->id << " cannot send";
    }
    for (auto& chatter : chatters) {
        Chatter* partner = const_cast<Chatter*>(partnerOf(chatters, *chatter));
        if (partner == nullptr) return ::testing::AssertionFailure() << "chatter " << chatter->id << " is alone";
        if (!partner->waitFor(chatter->id, chatter->sent - 1)) {
            return ::testing::AssertionFailure() << "chatter " << partner->id << " never got text "
                                                 << chatter->sent - 1 << " of " << chatter->id << " on its relay";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult everyoneHasTheLastTexts(Chatters& chatters) {
    for (auto& receiver : chatters) {
        for (const auto& sender : chatters) {
            if (sender == receiver || sender->sent == 0) continue;
            if (!receiver->waitFor(sender->id, sender->sent - 1)) {
                return ::testing::AssertionFailure() << "chatter " << receiver->id << " never got the last text of "
                                                     << sender->id;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult streamsAreInOrderWithoutEcho(const Chatters& chatters) {
    for (const auto& receiver : chatters) {
        if (receiver->strayLines() > 0) {
            return ::testing::AssertionFailure() << "chatter " << receiver->id << " got " << receiver->strayLines()
                                                 << " lines that are no one's text";
        }
        for (const auto& [sender, numbers] : receiver->received()) {
            if (sender == receiver->id) return ::testing::AssertionFailure() << "chatter " << sender << " got its own";
            if (!std::is_sorted(numbers.begin(), numbers.end()) ||
                std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end()) {
                return ::testing::AssertionFailure() << "chatter " << receiver->id << " got texts of " << sender
                                                     << " twice or out of order";
            }
        }
        for (const auto& sender : chatters) {
            if (sender == receiver || sender->relay != receiver->relay) continue;
            if (receiver->receivedFrom(sender->id) != static_cast<std::size_t>(sender->sent)) {
                return ::testing::AssertionFailure() << "chatter " << receiver->id << " got "
                                                     << receiver->receivedFrom(sender->id) << " of the " << sender->sent
                                                     << " texts of " << sender->id << " on its own relay";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult lossesAreThoseTheLinesCount(Chatters& chatters, const std::vector<Relay>& relays) {
    std::string report;
    auto deadline = Clock::now() + Patience;
    for (;;) {
        for (auto& chatter : chatters) chatter->pump();
        std::vector<std::uint64_t> dropped, missed;
        for (const Relay& relay : relays) {
            dropped.push_back(countedIn(*relay.process, "Cluster texts dropped: ", relay.chatFrom));
            missed.push_back(countedIn(*relay.process, "Cluster texts missed: ", relay.chatFrom));
        }
        std::ostringstream differences;
        for (auto& receiver : chatters) {
            std::uint64_t lacking = 0;
            for (const auto& sender : chatters) {
                if (sender->relay == receiver->relay) continue;
                lacking += static_cast<std::uint64_t>(sender->sent) - receiver->receivedFrom(sender->id);
            }
            std::uint64_t counted = missed[receiver->relay];
            for (std::size_t r = 0; r < relays.size(); ++r) {
                if (r != receiver->relay) counted += dropped[r];
            }
            if (lacking != counted) {
                differences << " chatter " << receiver->id << " on " << relays[receiver->relay].host << " lacks "
                            << lacking << ", the lines count " << counted << ";";
            }
        }
        report = differences.str();
        if (report.empty()) return ::testing::AssertionSuccess();
        if (left(deadline).count() == 0) return ::testing::AssertionFailure() << report;
        poll(nullptr, 0, LookAgainMs);
    }
}

}  // namespace quorvel::testing
