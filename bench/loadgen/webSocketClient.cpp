#include "webSocketClient.h"

#include "connecting.h"
#include "output.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// The upgrade is one round trip, and its answer one pass of the relay, or
// a fork for a bridge that makes a process per client.
constexpr auto UpgradePatience = 5s;
// What a full-speed sender waits for room at most, as a plain one's send
// time-out makes it.
constexpr auto SendPatience = 100ms;
// The most an answer's head may take before the client gives up on it.
constexpr std::size_t MostAnswerBytes = 8 * 1024;
constexpr char AcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr rlim_t MostPeers = 1 << 17;

enum Opcode : unsigned char {
    Continuation = 0x0,
    TextFrame = 0x1,
    BinaryFrame = 0x2,
    CloseFrame = 0x8,
    PingFrame = 0x9,
    PongFrame = 0xA,
};

constexpr unsigned char FinBit = 0x80;
constexpr unsigned char MaskBit = 0x80;
constexpr std::size_t MostControlPayload = 125;

// Where the reading of the server's frames stands: within a header, or
// within a payload of what is left.
struct FrameReader {
    unsigned char header[10] = {};
    std::size_t headerFill = 0;
    std::uint64_t payloadLeft = 0;
    bool inPayload = false;
    unsigned char opcode = 0;
    bool messageUnderWay = false;  // a data message's first frame came without FIN
    std::string control;           // a control frame's payload so far
};

struct Peer {
    // The sending thread's texts and the receiving thread's pongs go out
    // whole, one after the other.
    std::mutex sending;
    FrameReader reader;
    std::string early;  // bytes that came with the upgrade's answer: the first frames
};

std::atomic<long long> faults{0};

std::vector<std::unique_ptr<Peer>>& peers() {
    static std::vector<std::unique_ptr<Peer>> table = [] {
        rlimit limit{};
        rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        return std::vector<std::unique_ptr<Peer>>(static_cast<std::size_t>(std::min(descriptors, MostPeers)));
    }();
    return table;
}

Peer* peerOf(int fd) {
    auto& table = peers();
    if (fd < 0 || static_cast<std::size_t>(fd) >= table.size()) return nullptr;
    return table[static_cast<std::size_t>(fd)].get();
}

// Says why once, counts every time.
void fault(const std::string& why) {
    if (faults.fetch_add(1) == 0) complain("websocket: " + why);
}

std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

std::string expectedAccept(const std::string& key) {
    std::string joined = key + AcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr) != 1) return "";
    return base64(digest, size);
}

bool freshKey(std::string& key) {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    key = base64(nonce, sizeof nonce);
    return true;
}

std::string hostOf(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

bool sendAll(int fd, const char* bytes, std::size_t length, Clock::time_point deadline, std::size_t& sent) {
    sent = 0;
    for (int attempt = 0; sent < length && attempt < 1000 && Clock::now() < deadline; ++attempt) {
        ssize_t count = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) sent += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return sent == length;
}

bool awaitReadable(int fd, Clock::time_point deadline) {
    long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(std::min(left, 60000LL))) > 0;
}

// The answer's head, up to its empty line; what came after it is left in
// rest. False when the server closed, took too long or sent too much.
bool readAnswerHead(int fd, std::string& head, std::string& rest) {
    Clock::time_point deadline = Clock::now() + UpgradePatience;
    char buffer[2048];
    std::string got;
    for (int read = 0; read < 1000 && got.size() < MostAnswerBytes; ++read) {
        if (!awaitReadable(fd, deadline)) return false;
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (count > 0) got.append(buffer, static_cast<std::size_t>(count));
        std::string::size_type end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = got.substr(0, end + 2);
            rest = got.substr(end + 4);
            return true;
        }
    }
    return false;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of the answer's field of that name (lower case), trimmed; empty
// when it has none.
std::string fieldOf(const std::string& head, const std::string& name) {
    std::string::size_type at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        std::string::size_type next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next - at - 2);
        std::string::size_type colon = line.find(':');
        if (colon != std::string::npos && lowered(line.substr(0, colon)) == name) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
        at = next;
    }
    return "";
}

// RFC 6455 section 4.1: the client fails the connection unless all of these
// hold; no subprotocol was offered, so none may be chosen.
bool answerUpgrades(const std::string& head, const std::string& key) {
    bool switching = head.rfind("HTTP/1.1 101", 0) == 0;
    bool upgrade = lowered(fieldOf(head, "upgrade")) == "websocket";
    bool connection = lowered(fieldOf(head, "connection")).find("upgrade") != std::string::npos;
    bool accepted = fieldOf(head, "sec-websocket-accept") == expectedAccept(key);
    bool noProtocol = fieldOf(head, "sec-websocket-protocol").empty();
    if (!switching) fault("the upgrade's answer is not a 101: " + head.substr(0, head.find('\r')));
    else if (!upgrade || !connection) fault("the 101 lacks Upgrade: websocket or Connection: Upgrade");
    else if (!accepted) fault("the 101's Sec-WebSocket-Accept does not answer the key");
    else if (!noProtocol) fault("the 101 chose a subprotocol that was not offered");
    return switching && upgrade && connection && accepted && noProtocol;
}

// One masked frame of the payload, as a client must send every frame.
std::string maskedFrame(unsigned char opcode, const char* payload, std::size_t length) {
    thread_local std::mt19937 masks{std::random_device{}()};
    std::string frame;
    frame.reserve(length + 14);
    frame.push_back(static_cast<char>(FinBit | opcode));
    if (length < 126) {
        frame.push_back(static_cast<char>(MaskBit | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(static_cast<char>(MaskBit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(MaskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
        }
    }
    std::uint32_t key = masks();
    unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                             static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < length; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// How many of the frame's bytes went out by the deadline.
std::size_t sendFrame(Peer& peer, int fd, const std::string& frame, Clock::time_point deadline) {
    std::lock_guard<std::mutex> turn(peer.sending);
    std::size_t sent = 0;
    sendAll(fd, frame.data(), frame.size(), deadline, sent);
    return sent;
}

bool webSocketOpen(int fd) {
    auto& table = peers();
    if (fd < 0 || static_cast<std::size_t>(fd) >= table.size()) return false;
    std::string key;
    if (!freshKey(key)) return false;
    std::string request = "GET / HTTP/1.1\r\nHost: " + hostOf(fd) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::size_t sent = 0;
    std::string head;
    auto peer = std::make_unique<Peer>();
    if (!sendAll(fd, request.data(), request.size(), Clock::now() + UpgradePatience, sent) ||
        !readAnswerHead(fd, head, peer->early)) {
        return false;
    }
    if (!answerUpgrades(head, key)) return false;
    table[static_cast<std::size_t>(fd)] = std::move(peer);
    return true;
}

std::size_t headerSize(const FrameReader& reader) {
    unsigned length = reader.header[1] & 0x7F;
    return length == 126 ? 4 : length == 127 ? 10 : 2;
}

// What is wrong with a header's first two bytes for a frame a server may
// send (RFC 6455 section 5.2), checked before the rest comes; empty when
// nothing is.
std::string firstBytesFault(const FrameReader& reader) {
    unsigned char opcode = reader.header[0] & 0x0F;
    bool fin = (reader.header[0] & FinBit) != 0;
    unsigned length = reader.header[1] & 0x7F;
    bool control = (opcode & 0x08) != 0;
    bool known = opcode == Continuation || opcode == TextFrame || opcode == BinaryFrame || opcode == CloseFrame ||
                 opcode == PingFrame || opcode == PongFrame;
    if ((reader.header[0] & 0x70) != 0) return "a frame with a reserved bit set";
    if ((reader.header[1] & MaskBit) != 0) return "a masked frame from the server";
    if (!known) return "a frame of unknown opcode " + std::to_string(opcode);
    if (control && (!fin || length > MostControlPayload)) return "a control frame cut or too long";
    if (!control && (opcode == Continuation) != reader.messageUnderWay) return "a continuation frame out of place";
    return "";
}

// The payload's length once the header is whole, in its shortest form as
// a server must send it.
bool payloadLength(const FrameReader& reader, std::uint64_t& length) {
    std::size_t size = headerSize(reader);
    length = reader.header[1] & 0x7F;
    if (size == 2) return true;
    length = 0;
    for (std::size_t i = 2; i < size; ++i) length = (length << 8) | reader.header[i];
    bool shortest = size == 4 ? length >= 126 : length > 0xFFFF && (length >> 63) == 0;
    if (!shortest) fault("a frame length not in its shortest form");
    return shortest;
}

enum class Step { Going, Closed, Faulty };

// A whole control frame: a ping gets its pong, a close its close.
Step controlDone(Peer& peer, int fd) {
    FrameReader& reader = peer.reader;
    if (reader.opcode == PingFrame) {
        sendFrame(peer, fd, maskedFrame(PongFrame, reader.control.data(), reader.control.size()),
                  Clock::now() + SendPatience);
    } else if (reader.opcode == CloseFrame) {
        std::string code = reader.control.substr(0, std::min<std::size_t>(2, reader.control.size()));
        sendFrame(peer, fd, maskedFrame(CloseFrame, code.data(), code.size()), Clock::now() + SendPatience);
        return Step::Closed;
    }
    reader.control.clear();
    return Step::Going;
}

Step headerDone(FrameReader& reader) {
    std::uint64_t length = 0;
    if (!payloadLength(reader, length)) return Step::Faulty;
    reader.opcode = reader.header[0] & 0x0F;
    bool control = (reader.opcode & 0x08) != 0;
    if (!control) reader.messageUnderWay = (reader.header[0] & FinBit) == 0;
    reader.payloadLeft = length;
    reader.inPayload = true;
    reader.headerFill = 0;
    return Step::Going;
}

// Reads the server's frames from in and writes their data payloads to out,
// which may be the same place: a payload byte is never written ahead of where
// it was read. How many bytes out got.
std::size_t decode(Peer& peer, int fd, const char* in, std::size_t length, char* out, Step& step) {
    FrameReader& reader = peer.reader;
    std::size_t at = 0;
    std::size_t produced = 0;
    step = Step::Going;
    while (at < length && step == Step::Going) {
        if (!reader.inPayload) {
            reader.header[reader.headerFill++] = static_cast<unsigned char>(in[at++]);
            std::string wrong = reader.headerFill == 2 ? firstBytesFault(reader) : "";
            if (!wrong.empty()) {
                fault(wrong);
                step = Step::Faulty;
            } else if (reader.headerFill >= 2 && reader.headerFill == headerSize(reader)) step = headerDone(reader);
        } else {
            std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(reader.payloadLeft, length - at));
            if ((reader.opcode & 0x08) != 0) {
                reader.control.append(in + at, part);
            } else {
                std::memmove(out + produced, in + at, part);
                produced += part;
            }
            at += part;
            reader.payloadLeft -= part;
        }
        if (step == Step::Going && reader.inPayload && reader.payloadLeft == 0) {
            reader.inPayload = false;
            if ((reader.opcode & 0x08) != 0) step = controlDone(peer, fd);
        }
    }
    return produced;
}

ReadOutcome outcomeOf(std::size_t produced, Step step, ReadNext otherwise) {
    if (step != Step::Going) return {produced, ReadNext::Ended};
    return {produced, otherwise};
}

// A read takes at most size raw bytes, so that their payloads fit in place.
ReadOutcome webSocketReceive(int fd, char* buffer, std::size_t size) {
    Peer* peer = peerOf(fd);
    if (peer == nullptr) return {0, ReadNext::Ended};
    Step step = Step::Going;
    if (!peer->early.empty() && peer->early.size() <= size) {
        std::string early = std::move(peer->early);
        peer->early.clear();
        std::size_t produced = decode(*peer, fd, early.data(), early.size(), buffer, step);
        return outcomeOf(produced, step, ReadNext::ReadAgain);
    }
    ssize_t count = recv(fd, buffer, size, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return {0, ReadNext::AwaitReadable};
    if (count <= 0) return {0, ReadNext::Ended};
    std::size_t produced = decode(*peer, fd, buffer, static_cast<std::size_t>(count), buffer, step);
    return outcomeOf(produced, step, ReadNext::AwaitReadable);
}

bool webSocketSendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline) {
    Peer* peer = peerOf(fd);
    if (peer == nullptr) return false;
    std::string frame = maskedFrame(BinaryFrame, bytes, length);
    return sendFrame(*peer, fd, frame, deadline) == frame.size();
}

// The bytes go out as one frame or not at all: a frame cut short would end
// the stream, so it counts as a failed send.
ssize_t webSocketSendSome(int fd, const char* bytes, std::size_t length) {
    Peer* peer = peerOf(fd);
    if (peer == nullptr) {
        errno = EPIPE;
        return -1;
    }
    std::string frame = maskedFrame(BinaryFrame, bytes, length);
    std::size_t sent = sendFrame(*peer, fd, frame, Clock::now() + SendPatience);
    if (sent == frame.size()) return static_cast<ssize_t>(length);
    errno = sent == 0 ? EAGAIN : EPIPE;
    return -1;
}

// A close frame with code 1000, offered once without waiting, then the socket.
void webSocketClose(int fd) {
    if (Peer* peer = peerOf(fd)) {
        const char normal[2] = {0x03, static_cast<char>(0xE8)};
        std::string frame = maskedFrame(CloseFrame, normal, sizeof normal);
        {
            std::lock_guard<std::mutex> turn(peer->sending);
            send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        peers()[static_cast<std::size_t>(fd)].reset();
    }
    close(fd);
}

const Transport WebSocketTransport = {webSocketOpen, webSocketSendWhole, webSocketSendSome, webSocketReceive,
                                      webSocketClose};

}  // namespace

const Transport& webSocketTransport() {
    peers();
    return WebSocketTransport;
}

long long webSocketFaults() {
    return faults.load();
}

std::vector<int> connectReceivers(const Options& options, const sockaddr_in& server, int count) {
    if (options.webSocketPort == 0) return connectClients(server, count);
    sockaddr_in browsers = server;
    browsers.sin_port = htons(static_cast<std::uint16_t>(options.webSocketPort));
    return connectClientsOver(webSocketTransport(), browsers, count);
}

}  // namespace loadgen
