// The load of the relay benchmark (bench/run.sh). Connects clients to a relay
// on loopback, runs one scenario against it and prints what it measured as
// `key value` lines, along with the relay's CPU time and resident memory read
// from /proc. The same load runs against Quorvel and against ncat's broker.
//
//   quorvel_loadgen --scenario idle|sparse|chatter|stuck|throughput
//                   --host 127.0.0.20 --port 8088 --server-pid PID[,PID...]
//                   [--clients N] [--receivers N] [--senders N] [--texts N]
//                   [--interval-ms N] [--seconds S] [--stuck-reader 0|1]
//                   [--threads N] [--time-limit S]
//
// Linux only. It talks to loopback addresses only and refuses any other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every timed text is this long, so that a receiver can cut its stream into
// texts whatever pieces the relay passes on.
constexpr std::size_t TextSize = 64;
// Starts every timed text; the blast bytes are lowercase letters and never
// contain it, so a receiver finds the texts among them.
constexpr char TextMark = '#';
// What the full-speed senders send at a time: the relay's largest piece.
constexpr std::size_t BlockSize = 512;
// One pass of Quorvel relays at most one piece of 512 bytes per sender, and a
// pass takes at least 1 ms: the most one sender can get through in a second.
constexpr double QuorvelCeilingBytesPerSecond = 512000.0;

// Short enough to stay inside a std::string's own storage, so that the check
// of who is served does not add heap memory to any client of the relay.
constexpr char CheckText[] = "settled\n";
constexpr std::size_t CheckTextSize = sizeof CheckText - 1;

// Source addresses 127.0.x.y, this many clients on each: far below the
// ephemeral ports one address has, whatever the run leaves in TIME_WAIT.
constexpr int ClientsPerSourceAddress = 200;

// A client of the stuck-reader run that never reads: the smallest receive
// buffer, so that the relay holds on to the bytes it does not take.
constexpr int StuckReceiveBuffer = 4096;
// The full-speed senders' send buffer, so that what is still on its way when
// they stop drains in a bounded time even at Quorvel's rate.
constexpr int BlastSendBuffer = 64 * 1024;

constexpr std::size_t ReadSize = 64 * 1024;

struct Options {
    std::string scenario;
    std::string host = "127.0.0.20";
    int port = 8088;
    std::vector<pid_t> serverPids;
    int clients = 1000;
    int receivers = 10;
    int senders = 8;
    int texts = 300;
    int intervalMs = 5;
    double seconds = 4.0;
    bool stuckReader = true;
    int threads = 0;
    int timeLimitSeconds = 120;
};

// ---------------------------------------------------------------------------
// Output

void report(const char* key, const std::string& value) {
    std::printf("%s %s\n", key, value.c_str());
}

void report(const char* key, long long value) {
    std::printf("%s %lld\n", key, value);
}

void report(const char* key, double value) {
    std::printf("%s %.4f\n", key, value);
}

double percentOf(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

void complain(const std::string& what) {
    std::fprintf(stderr, "quorvel_loadgen: %s\n", what.c_str());
}

// ---------------------------------------------------------------------------
// Options

bool parsePids(const std::string& text, std::vector<pid_t>& pids) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        long pid = std::strtol(item.c_str(), &end, 10);
        if (end == item.c_str() || *end != '\0' || pid <= 0) return false;
        pids.push_back(static_cast<pid_t>(pid));
    }
    return !pids.empty();
}

bool parseNumber(const std::string& text, double& number) {
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

bool takeOption(Options& options, const std::string& name, const std::string& value) {
    if (name == "--scenario") options.scenario = value;
    else if (name == "--host") options.host = value;
    else if (name == "--server-pid") return parsePids(value, options.serverPids);
    else {
        double number = 0;
        if (!parseNumber(value, number)) return false;
        int whole = static_cast<int>(number);
        if (name == "--port") options.port = whole;
        else if (name == "--clients") options.clients = whole;
        else if (name == "--receivers") options.receivers = whole;
        else if (name == "--senders") options.senders = whole;
        else if (name == "--texts") options.texts = whole;
        else if (name == "--interval-ms") options.intervalMs = whole;
        else if (name == "--seconds") options.seconds = number;
        else if (name == "--stuck-reader") options.stuckReader = whole != 0;
        else if (name == "--threads") options.threads = whole;
        else if (name == "--time-limit") options.timeLimitSeconds = whole;
        else return false;
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!takeOption(options, argv[i], argv[i + 1])) {
            complain(std::string("bad option: ") + argv[i] + " " + argv[i + 1]);
            return false;
        }
    }
    if (argc % 2 == 0) {
        complain(std::string("option without a value: ") + argv[argc - 1]);
        return false;
    }
    if (options.serverPids.empty()) {
        complain("--server-pid is needed");
        return false;
    }
    bool sane = options.clients >= 2 && options.receivers >= 1 && options.senders >= 1 && options.texts >= 1 &&
                options.intervalMs >= 1 && options.seconds > 0 && options.seconds <= 60 &&
                options.timeLimitSeconds > 0 && options.port > 0 && options.port < 65536;
    if (!sane) complain("an option is out of range");
    return sane;
}

// The benchmark must never load anything but this machine's loopback.
bool loopbackTarget(const Options& options, sockaddr_in& server) {
    server = sockaddr_in{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &server.sin_addr) != 1) {
        complain("not an IPv4 address: " + options.host);
        return false;
    }
    if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) {
        complain("refusing a target outside 127.0.0.0/8: " + options.host);
        return false;
    }
    return true;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int receiverThreadCount(const Options& options) {
    if (options.threads > 0) return options.threads;
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 2, 8);
}

// ---------------------------------------------------------------------------
// The server's CPU time and memory, from /proc

struct ServerSample {
    bool alive = false;
    double cpuSeconds = 0;
    long long residentKiB = 0;
    Clock::time_point at;
};

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool readCpuSeconds(pid_t pid, double& seconds) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields after it do not.
    std::string::size_type nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return false;
    std::stringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) userTicks = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) systemTicks = std::strtoull(field.c_str(), nullptr, 10);
    }
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    seconds = static_cast<double>(userTicks + systemTicks) / static_cast<double>(ticksPerSecond);
    return true;
}

bool readResidentKiB(pid_t pid, long long& kib) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            kib = std::strtoll(line.c_str() + 6, nullptr, 10);
            return true;
        }
    }
    return false;
}

// Summed over the given processes: under Wine the program and its wineserver,
// which holds the sockets, make up the server.
ServerSample sampleServer(const std::vector<pid_t>& pids) {
    ServerSample sample;
    sample.alive = true;
    for (pid_t pid : pids) {
        double seconds = 0;
        long long kib = 0;
        if (!readCpuSeconds(pid, seconds) || !readResidentKiB(pid, kib)) sample.alive = false;
        sample.cpuSeconds += seconds;
        sample.residentKiB += kib;
    }
    sample.at = Clock::now();
    return sample;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double cpuPercent(const ServerSample& from, const ServerSample& to) {
    double wall = secondsBetween(from.at, to.at);
    return wall > 0 ? 100.0 * (to.cpuSeconds - from.cpuSeconds) / wall : 0.0;
}

void reportServerCpu(const ServerSample& from, const ServerSample& to) {
    report("serverAlive", static_cast<long long>(from.alive && to.alive ? 1 : 0));
    report("serverCpuSeconds", to.cpuSeconds - from.cpuSeconds);
    report("measuredSeconds", secondsBetween(from.at, to.at));
    report("serverCpuPercent", cpuPercent(from, to));
}

// ---------------------------------------------------------------------------
// Connecting

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in sourceAddress(int index) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    int third = 1 + index / ClientsPerSourceAddress;
    int fourth = 1 + index % ClientsPerSourceAddress;
    source.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(third) << 8) | static_cast<unsigned>(fourth));
    return source;
}

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void setIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// A connected socket, or -1. Buffer sizes of 0 leave the system's; they are
// set before connecting, so that the window the peers agree on fits them.
int connectClient(const sockaddr_in& server, int index, int receiveBuffer, int sendBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at connect, per destination: many clients per source address.
    setIntOption(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    if (receiveBuffer > 0) setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
    if (sendBuffer > 0) setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBuffer);
    sockaddr_in source = sourceAddress(index);
    setSendTimeout(fd, 2000ms);  // bounds the connect too
    bool connected = bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                     connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    if (!connected) {
        close(fd);
        return -1;
    }
    // Every text leaves at once; the timed texts measure the relay, not Nagle.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setSendTimeout(fd, 1000ms);
    return fd;
}

// The source addresses of a run's clients never repeat: each one's index
// comes from here.
int nextSourceIndex = 0;

// How many connections wait in the server's accept queue, from the LISTEN
// line of /proc/net/tcp (its rx_queue); -1 when there is no such line. The
// listening sockets come first in that file, so its first page is enough.
int acceptQueueLength(const sockaddr_in& server) {
    char page[8192];
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return -1;
    std::size_t length = std::fread(page, 1, sizeof page - 1, table);
    std::fclose(table);
    page[length] = '\0';
    unsigned wantedAddress = server.sin_addr.s_addr;  // the file shows it as the kernel holds it
    unsigned wantedPort = ntohs(server.sin_port);
    std::stringstream lines(page);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        unsigned address = 0, port = 0, remoteAddress = 0, remotePort = 0, state = 0, sendQueue = 0, receiveQueue = 0;
        int fields = std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8X:%8X", &address, &port, &remoteAddress,
                                 &remotePort, &state, &sendQueue, &receiveQueue);
        const unsigned Listening = 0x0A;
        if (fields == 7 && state == Listening && port == wantedPort && (address == wantedAddress || address == 0)) {
            return static_cast<int>(receiveQueue);
        }
    }
    return -1;
}

// A server that accepts slowly and keeps a short accept queue (ncat's holds
// 10) drops the SYN of a connect that finds the queue full, and that client
// then waits a second for its retry. Waiting for room first keeps the
// connects as fast as the server accepts; false when it never makes room.
bool awaitAcceptRoom(const sockaddr_in& server, std::chrono::milliseconds patience) {
    constexpr int MostWaiting = 4;
    Clock::time_point deadline = Clock::now() + patience;
    for (int poll = 0; poll < 100000; ++poll) {
        int waiting = acceptQueueLength(server);
        if (waiting < MostWaiting) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// Connects up to count clients, one after the other, so that the server's
// accept queue never overflows; gives up at a deadline or when the server
// keeps refusing or no longer accepts (its queue full, connects time out).
std::vector<int> connectClients(const sockaddr_in& server, int count, int receiveBuffer = 0, int sendBuffer = 0) {
    std::vector<int> fds;
    Clock::time_point deadline = Clock::now() + 30s;
    int failuresInARow = 0;
    for (int i = 0; i < count && failuresInARow < 3 && Clock::now() < deadline; ++i) {
        if (!awaitAcceptRoom(server, 2000ms)) break;
        int fd = connectClient(server, nextSourceIndex++, receiveBuffer, sendBuffer);
        if (fd < 0) {
            ++failuresInARow;
            --i;
            continue;
        }
        failuresInARow = 0;
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) close(fd);
}

// Sends all of it, waiting for room, but not past the deadline.
bool sendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline) {
    std::size_t sent = 0;
    for (int attempt = 0; sent < length && attempt < 1000 && Clock::now() < deadline; ++attempt) {
        ssize_t count = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) sent += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return sent == length;
}

// ---------------------------------------------------------------------------
// Timed texts: '#', sender (4 hex), sequence (8 hex), send time in ns of the
// steady clock (16 hex), padding, LF. ASCII only: never a zero byte.

struct Text {
    int sender = 0;
    int sequence = 0;
    long long sentNs = 0;
};

void writeText(char* out, const Text& text) {
    char head[TextSize + 1];
    int length = std::snprintf(head, sizeof head, "%c%04X %08X %016llX ", TextMark, static_cast<unsigned>(text.sender),
                               static_cast<unsigned>(text.sequence), static_cast<unsigned long long>(text.sentNs));
    std::memset(out, '-', TextSize);
    std::memcpy(out, head, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(TextSize) - 1)));
    out[TextSize - 1] = '\n';
}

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

bool parseText(const char* in, Text& text) {
    unsigned long long sender = 0;
    unsigned long long sequence = 0;
    unsigned long long sentNs = 0;
    bool wellFormed = in[0] == TextMark && in[5] == ' ' && in[14] == ' ' && in[31] == ' ' &&
                      in[TextSize - 1] == '\n' && readHex(in + 1, 4, sender) && readHex(in + 6, 8, sequence) &&
                      readHex(in + 15, 16, sentNs);
    if (!wellFormed) return false;
    text.sender = static_cast<int>(sender);
    text.sequence = static_cast<int>(sequence);
    text.sentNs = static_cast<long long>(sentNs);
    return true;
}

// Which texts were sent, and when: one place per sender and sequence number.
struct TextBook {
    int sequencesPerSender = 0;
    std::vector<long long> sentNs;  // -1: not sent
};

TextBook makeTextBook(int senders, int sequencesPerSender) {
    TextBook book;
    book.sequencesPerSender = sequencesPerSender;
    book.sentNs.assign(static_cast<std::size_t>(senders) * static_cast<std::size_t>(sequencesPerSender), -1);
    return book;
}

long long textKey(const TextBook& book, const Text& text) {
    if (text.sequence < 0 || text.sequence >= book.sequencesPerSender || text.sender < 0) return -1;
    long long key = static_cast<long long>(text.sender) * book.sequencesPerSender + text.sequence;
    return key < static_cast<long long>(book.sentNs.size()) ? key : -1;
}

// ---------------------------------------------------------------------------
// Receiving: several threads, each an epoll loop over its share of the
// clients. A counted client's stream is cut into timed texts and loose bytes;
// a drained one is only read, so that it never becomes a stuck reader itself.

struct Stream {
    int fd = -1;
    bool counted = false;
    std::size_t textFill = 0;
    char text[TextSize] = {};
    std::atomic<long long> looseBytes{0};
    std::atomic<bool> closed{false};
};

// What one receiving thread has seen, by text key: how many clients got the
// text and when the last of them did.
struct Tally {
    std::vector<int> reached;
    std::vector<long long> lastArrivalNs;
    long long badTexts = 0;
};

struct Receivers {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<Tally> tallies;
    std::vector<std::thread> threads;
    const TextBook* book = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<long long> texts{0};
};

void addStream(Receivers& receivers, int fd, bool counted) {
    auto stream = std::make_unique<Stream>();
    stream->fd = fd;
    stream->counted = counted;
    receivers.streams.push_back(std::move(stream));
}

void recordText(Receivers& receivers, Tally& tally, const char* bytes, long long arrivalNs) {
    Text text;
    long long key = parseText(bytes, text) ? textKey(*receivers.book, text) : -1;
    if (key < 0) {
        ++tally.badTexts;
        return;
    }
    std::size_t place = static_cast<std::size_t>(key);
    ++tally.reached[place];
    tally.lastArrivalNs[place] = std::max(tally.lastArrivalNs[place], arrivalNs);
    receivers.texts.fetch_add(1, std::memory_order_relaxed);
}

void takeBytes(Receivers& receivers, Stream& stream, Tally& tally, const char* bytes, std::size_t length,
               long long arrivalNs) {
    long long loose = 0;
    std::size_t at = 0;
    while (at < length) {
        if (stream.textFill == 0) {
            const void* mark = std::memchr(bytes + at, TextMark, length - at);
            std::size_t looseEnd =
                mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(mark) - bytes) : length;
            loose += static_cast<long long>(looseEnd - at);
            at = looseEnd;
            if (at == length) break;
        }
        std::size_t take = std::min(TextSize - stream.textFill, length - at);
        std::memcpy(stream.text + stream.textFill, bytes + at, take);
        stream.textFill += take;
        at += take;
        if (stream.textFill == TextSize) {
            recordText(receivers, tally, stream.text, arrivalNs);
            stream.textFill = 0;
        }
    }
    if (loose > 0) stream.looseBytes.fetch_add(loose, std::memory_order_relaxed);
}

void readStream(Receivers& receivers, Stream& stream, Tally& tally, int watchSet, std::vector<char>& buffer) {
    ssize_t count = recv(stream.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) {
        std::size_t length = static_cast<std::size_t>(count);
        if (stream.counted) takeBytes(receivers, stream, tally, buffer.data(), length, nowNs());
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    epoll_ctl(watchSet, EPOLL_CTL_DEL, stream.fd, nullptr);
    stream.closed.store(true);
}

void receiveLoop(Receivers& receivers, int threadIndex, int threadCount, Clock::time_point deadline) {
    int watchSet = epoll_create1(EPOLL_CLOEXEC);
    if (watchSet < 0) return;
    for (std::size_t i = static_cast<std::size_t>(threadIndex); i < receivers.streams.size();
         i += static_cast<std::size_t>(threadCount)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(watchSet, EPOLL_CTL_ADD, receivers.streams[i]->fd, &event);
    }
    Tally& tally = receivers.tallies[static_cast<std::size_t>(threadIndex)];
    std::vector<char> buffer(ReadSize);
    std::vector<epoll_event> events(256);
    while (!receivers.stopping.load() && Clock::now() < deadline) {
        int count = epoll_wait(watchSet, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < count; ++i) {
            Stream& stream = *receivers.streams[static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64)];
            readStream(receivers, stream, tally, watchSet, buffer);
        }
    }
    close(watchSet);
}

void startReceivers(Receivers& receivers, const TextBook& book, int threadCount, Clock::time_point deadline) {
    receivers.book = &book;
    receivers.tallies.resize(static_cast<std::size_t>(threadCount));
    for (Tally& tally : receivers.tallies) {
        tally.reached.assign(book.sentNs.size(), 0);
        tally.lastArrivalNs.assign(book.sentNs.size(), 0);
    }
    for (int i = 0; i < threadCount; ++i) {
        receivers.threads.emplace_back(receiveLoop, std::ref(receivers), i, threadCount, deadline);
    }
}

void stopReceivers(Receivers& receivers) {
    receivers.stopping.store(true);
    for (std::thread& thread : receivers.threads) thread.join();
    receivers.threads.clear();
}

Tally mergedTally(const Receivers& receivers) {
    Tally merged;
    merged.reached.assign(receivers.book->sentNs.size(), 0);
    merged.lastArrivalNs.assign(receivers.book->sentNs.size(), 0);
    for (const Tally& tally : receivers.tallies) {
        for (std::size_t i = 0; i < merged.reached.size(); ++i) {
            merged.reached[i] += tally.reached[i];
            merged.lastArrivalNs[i] = std::max(merged.lastArrivalNs[i], tally.lastArrivalNs[i]);
        }
        merged.badTexts += tally.badTexts;
    }
    return merged;
}

std::vector<long long> looseBytesNow(const Receivers& receivers) {
    std::vector<long long> counts;
    for (const auto& stream : receivers.streams) {
        if (stream->counted) counts.push_back(stream->looseBytes.load());
    }
    return counts;
}

int countedStreamsWithAtLeast(const Receivers& receivers, long long looseBytes) {
    int count = 0;
    for (const auto& stream : receivers.streams) {
        if (stream->counted && stream->looseBytes.load() >= looseBytes) ++count;
    }
    return count;
}

int closedStreams(const Receivers& receivers) {
    int count = 0;
    for (const auto& stream : receivers.streams) count += stream->closed.load() ? 1 : 0;
    return count;
}

// Sends the check text until every counted client has it. A client the server
// has not taken in yet would miss a text, so this proves that all are served.
bool awaitServed(int senderFd, const Receivers& receivers, int expected, std::chrono::seconds patience) {
    Clock::time_point deadline = Clock::now() + patience;
    int served = 0;
    for (int round = 0; round < 60 && Clock::now() < deadline; ++round) {
        if (!sendWhole(senderFd, CheckText, CheckTextSize, deadline)) break;
        Clock::time_point roundEnd = std::min(deadline, Clock::now() + 1s);
        for (int poll = 0; poll < 200 && Clock::now() < roundEnd; ++poll) {
            served = countedStreamsWithAtLeast(receivers, static_cast<long long>(CheckTextSize));
            if (served >= expected) break;
            if (closedStreams(receivers) > 0) break;
            std::this_thread::sleep_for(5ms);
        }
        if (served >= expected || closedStreams(receivers) > 0) break;
    }
    report("servedClients", static_cast<long long>(served));
    report("closedClients", static_cast<long long>(closedStreams(receivers)));
    report("served", static_cast<long long>(served >= expected && closedStreams(receivers) == 0 ? 1 : 0));
    return served >= expected && closedStreams(receivers) == 0;
}

// Waits until the receivers have seen target timed texts, or nothing more
// arrives for a while, or the cap is reached: whatever comes first.
void awaitTexts(const Receivers& receivers, long long target, std::chrono::milliseconds quietLimit,
                std::chrono::seconds cap) {
    Clock::time_point end = Clock::now() + cap;
    long long seen = receivers.texts.load();
    Clock::time_point lastProgress = Clock::now();
    for (int poll = 0; poll < 100000 && Clock::now() < end && seen < target; ++poll) {
        std::this_thread::sleep_for(5ms);
        long long now = receivers.texts.load();
        if (now != seen) {
            seen = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > quietLimit) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Latency

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// A latency in ms, or "never" for a text that some receiver never got.
void reportLatencyMs(const std::string& key, double milliseconds) {
    if (std::isinf(milliseconds)) report(key.c_str(), std::string("never"));
    else report(key.c_str(), milliseconds);
}

// A text's latency: from its send until the last of its receivers had it. A
// text that did not reach them all counts as never arriving, so that a server
// that loses texts cannot look fast on the few it delivered.
void reportLatency(const char* prefix, const TextBook& book, const Tally& tally, int receiversPerText) {
    std::vector<double> latenciesMs;
    long long reachedAll = 0;
    for (std::size_t i = 0; i < book.sentNs.size(); ++i) {
        if (book.sentNs[i] < 0) continue;
        bool complete = tally.reached[i] >= receiversPerText;
        reachedAll += complete ? 1 : 0;
        latenciesMs.push_back(complete ? static_cast<double>(tally.lastArrivalNs[i] - book.sentNs[i]) / 1e6
                                       : std::numeric_limits<double>::infinity());
    }
    std::string name = prefix;
    long long sent = static_cast<long long>(latenciesMs.size());
    report((name + "Sent").c_str(), sent);
    report((name + "ReachedAll").c_str(), reachedAll);
    report((name + "ReachedAllPercent").c_str(), percentOf(static_cast<double>(reachedAll), static_cast<double>(sent)));
    reportLatencyMs(name + "P50Ms", percentile(latenciesMs, 0.50));
    reportLatencyMs(name + "P99Ms", percentile(latenciesMs, 0.99));
    reportLatencyMs(name + "MaxMs", percentile(latenciesMs, 1.0));
    report("badTexts", tally.badTexts);
}

// ---------------------------------------------------------------------------
// Senders

// One text every interval, on its own socket, each stamped as it leaves.
void sendPacedTexts(int fd, int sender, int count, std::chrono::microseconds interval, Clock::time_point start,
                    TextBook& book) {
    Clock::time_point deadline = start + interval * count + 5s;
    for (int sequence = 0; sequence < count && Clock::now() < deadline; ++sequence) {
        std::this_thread::sleep_until(start + interval * sequence);
        Text text{sender, sequence, nowNs()};
        char bytes[TextSize];
        writeText(bytes, text);
        long long key = textKey(book, text);
        if (key < 0) break;
        book.sentNs[static_cast<std::size_t>(key)] = text.sentNs;
        // A text the socket would not take in time is lost to this run; so is
        // the stream after it, which would no longer cut into whole texts.
        if (!sendWhole(fd, bytes, TextSize, std::min(deadline, Clock::now() + 1s))) {
            book.sentNs[static_cast<std::size_t>(key)] = -1;
            break;
        }
    }
}

// Many clients, each one text every interval, their turns spread evenly over it.
void sendChatter(const std::vector<int>& fds, int rounds, std::chrono::microseconds interval, Clock::time_point start,
                 TextBook& book) {
    std::chrono::microseconds step = interval / static_cast<int>(fds.size());
    Clock::time_point deadline = start + interval * rounds + 5s;
    for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            std::this_thread::sleep_until(start + interval * round + step * static_cast<int>(i));
            Text text{static_cast<int>(i), round, nowNs()};
            char bytes[TextSize];
            writeText(bytes, text);
            long long key = textKey(book, text);
            if (key < 0) continue;
            if (sendWhole(fds[i], bytes, TextSize, std::min(deadline, Clock::now() + 100ms))) {
                book.sentNs[static_cast<std::size_t>(key)] = text.sentNs;
            }
        }
    }
}

// Blocks of lowercase letters at full speed until the end: never a text mark
// and never a zero byte.
void blast(int fd, Clock::time_point end, std::atomic<long long>& bytesSent) {
    char block[BlockSize];
    for (std::size_t i = 0; i < BlockSize; ++i) block[i] = static_cast<char>('a' + i % 26);
    std::size_t offset = 0;
    setSendTimeout(fd, 100ms);
    for (long long round = 0; round < 100000000 && Clock::now() < end; ++round) {
        ssize_t count = send(fd, block + offset, BlockSize - offset, MSG_NOSIGNAL);
        if (count > 0) {
            bytesSent.fetch_add(count, std::memory_order_relaxed);
            offset = (offset + static_cast<std::size_t>(count)) % BlockSize;
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Scenarios

Clock::duration secondsOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

long long sentCount(const TextBook& book) {
    return std::count_if(book.sentNs.begin(), book.sentNs.end(), [](long long ns) { return ns >= 0; });
}

// All wanted clients connected; otherwise the server is not serving this load.
bool connectedAll(const std::vector<int>& fds, std::size_t wanted) {
    report("connected", static_cast<long long>(fds.size()));
    if (fds.size() == wanted) return true;
    report("served", 0LL);
    return false;
}

// What each counted client got beyond its baseline: the least of them.
long long fewestGained(const std::vector<long long>& baseline, const std::vector<long long>& now) {
    long long fewest = -1;
    for (std::size_t i = 0; i < now.size(); ++i) {
        long long gained = now[i] - baseline[i];
        fewest = fewest < 0 ? gained : std::min(fewest, gained);
    }
    return fewest;
}

void measureIdle(const Options& options, const ServerSample& empty) {
    std::this_thread::sleep_for(1s);  // the connects' aftermath settles
    ServerSample from = sampleServer(options.serverPids);
    std::this_thread::sleep_for(secondsOf(options.seconds));
    ServerSample to = sampleServer(options.serverPids);
    reportServerCpu(from, to);
    report("rssKiB", to.residentKiB);
    report("rssPerClientBytes", static_cast<double>(to.residentKiB - empty.residentKiB) * 1024.0 / options.clients);
}

// Connected clients that do nothing: the server's CPU while they sit, and the
// memory each costs beyond the empty server.
int runIdle(const Options& options, const sockaddr_in& server) {
    report("clients", static_cast<long long>(options.clients));
    ServerSample empty = sampleServer(options.serverPids);
    report("rssEmptyKiB", empty.residentKiB);
    std::vector<int> fds = connectClients(server, options.clients);
    if (connectedAll(fds, static_cast<std::size_t>(options.clients))) {
        TextBook book = makeTextBook(1, 1);
        Receivers receivers;
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.clients - 1, 15s)) measureIdle(options, empty);
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

void measureSparse(const Options& options, int senderFd, Receivers& receivers, TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample from = sampleServer(options.serverPids);
    sendPacedTexts(senderFd, 0, options.texts, std::chrono::milliseconds(options.intervalMs), Clock::now(), book);
    awaitTexts(receivers, sentCount(book) * options.receivers, 2000ms, 15s);
    ServerSample to = sampleServer(options.serverPids);
    stopReceivers(receivers);
    reportLatency("text", book, mergedTally(receivers), options.receivers);
    reportServerCpu(from, to);
}

// One sender, a text every few ms; how long until the last receiver has each.
int runSparse(const Options& options, const sockaddr_in& server) {
    report("receivers", static_cast<long long>(options.receivers));
    std::vector<int> fds = connectClients(server, options.receivers + 1);
    if (connectedAll(fds, static_cast<std::size_t>(options.receivers) + 1)) {
        TextBook book = makeTextBook(1, options.texts);
        Receivers receivers;
        addStream(receivers, fds[0], false);
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.receivers, 15s)) measureSparse(options, fds[0], receivers, book);
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

void measureChatter(const Options& options, const std::vector<int>& fds, int rounds, Receivers& receivers,
                    TextBook& book) {
    std::this_thread::sleep_for(300ms);
    ServerSample from = sampleServer(options.serverPids);
    sendChatter(fds, rounds, std::chrono::milliseconds(options.intervalMs), Clock::now(), book);
    long long expected = sentCount(book) * (options.clients - 1);
    awaitTexts(receivers, expected, 2000ms, 15s);
    ServerSample to = sampleServer(options.serverPids);
    stopReceivers(receivers);
    long long delivered = receivers.texts.load();
    double cpuMs = (to.cpuSeconds - from.cpuSeconds) * 1000.0;
    report("expectedDeliveries", expected);
    report("deliveries", delivered);
    report("deliveredPercent", percentOf(static_cast<double>(delivered), static_cast<double>(expected)));
    report("serverCpuMsPer1000Deliveries", delivered > 0 ? cpuMs * 1000.0 / static_cast<double>(delivered) : -1.0);
    reportLatency("text", book, mergedTally(receivers), options.clients - 1);
    reportServerCpu(from, to);
}

// Everyone talks: each client a text every interval, each text for all others.
int runChatter(const Options& options, const sockaddr_in& server) {
    int rounds = std::max(1, static_cast<int>(options.seconds * 1000.0 / options.intervalMs));
    report("clients", static_cast<long long>(options.clients));
    std::vector<int> fds = connectClients(server, options.clients);
    if (connectedAll(fds, static_cast<std::size_t>(options.clients))) {
        TextBook book = makeTextBook(options.clients, rounds);
        Receivers receivers;
        for (int fd : fds) addStream(receivers, fd, true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        // The check's sender gets no copy of its own text.
        if (awaitServed(fds[0], receivers, options.clients - 1, 15s)) {
            measureChatter(options, fds, rounds, receivers, book);
        }
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

// The clients of a stuck-reader run, in the order the server takes them in.
struct StuckRunClients {
    std::vector<int> healthy;
    std::vector<int> stuck;
    std::vector<int> blasters;
    std::vector<int> probe;
};

bool connectStuckRun(const Options& options, const sockaddr_in& server, StuckRunClients& clients) {
    clients.healthy = connectClients(server, options.receivers);
    if (options.stuckReader) clients.stuck = connectClients(server, 1, StuckReceiveBuffer);
    clients.blasters = connectClients(server, options.senders, 0, BlastSendBuffer);
    clients.probe = connectClients(server, 1);
    int stuckCount = options.stuckReader ? 1 : 0;
    std::size_t wanted = static_cast<std::size_t>(options.receivers + stuckCount + options.senders + 1);
    std::vector<int> all;
    for (const std::vector<int>* group : {&clients.healthy, &clients.stuck, &clients.blasters, &clients.probe}) {
        all.insert(all.end(), group->begin(), group->end());
    }
    bool complete = connectedAll(all, wanted);
    if (!complete) closeAll(all);
    return complete;
}

void closeStuckRun(const StuckRunClients& clients) {
    for (const std::vector<int>* group : {&clients.healthy, &clients.stuck, &clients.blasters, &clients.probe}) {
        closeAll(*group);
    }
}

// Senders at full speed until the end, and beside them a probe sender whose
// texts stay whole because it sends one at a time on a socket of its own.
long long blastWithProbes(const Options& options, const StuckRunClients& clients, TextBook& book) {
    std::atomic<long long> bytesSent{0};
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + secondsOf(options.seconds);
    std::vector<std::thread> senders;
    for (int fd : clients.blasters) senders.emplace_back(blast, fd, end, std::ref(bytesSent));
    std::chrono::microseconds interval = std::chrono::milliseconds(options.intervalMs);
    std::thread prober(sendPacedTexts, clients.probe[0], 0, book.sequencesPerSender, interval, start, std::ref(book));
    for (std::thread& sender : senders) sender.join();
    prober.join();
    return bytesSent.load();
}

// Waits until every counted client has all blast bytes beyond its baseline,
// or nothing arrives for a while, or the cap.
void awaitBlastBytes(const Receivers& receivers, const std::vector<long long>& baseline, long long target,
                     std::chrono::milliseconds quietLimit, std::chrono::seconds cap) {
    Clock::time_point end = Clock::now() + cap;
    std::vector<long long> seen = looseBytesNow(receivers);
    Clock::time_point lastProgress = Clock::now();
    for (int poll = 0; poll < 100000 && Clock::now() < end; ++poll) {
        std::vector<long long> now = looseBytesNow(receivers);
        if (fewestGained(baseline, now) >= target) return;
        if (now != seen) {
            seen = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > quietLimit) {
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void measureStuck(const Options& options, const StuckRunClients& clients, Receivers& receivers, TextBook& book) {
    std::this_thread::sleep_for(300ms);
    std::vector<long long> baseline = looseBytesNow(receivers);
    ServerSample from = sampleServer(options.serverPids);
    long long bytesSent = blastWithProbes(options, clients, book);
    // What was still on its way when the senders stopped arrives later.
    awaitBlastBytes(receivers, baseline, bytesSent, 2000ms, 15s);
    awaitTexts(receivers, sentCount(book) * options.receivers, 500ms, 5s);
    ServerSample to = sampleServer(options.serverPids);
    stopReceivers(receivers);
    long long fewest = fewestGained(baseline, looseBytesNow(receivers));
    report("blastBytesSent", bytesSent);
    report("blastBytesFewestReceived", fewest);
    report("blastSharePercent", percentOf(static_cast<double>(fewest), static_cast<double>(bytesSent)));
    reportLatency("probe", book, mergedTally(receivers), options.receivers);
    reportServerCpu(from, to);
}

// Full-speed senders and a timed probe, with or without a client that never
// reads: does a stuck reader cost the healthy receivers bytes or time? Every
// client but the stuck one reads, so that none other becomes a stuck reader.
int runStuck(const Options& options, const sockaddr_in& server) {
    int probes = std::max(1, static_cast<int>(options.seconds * 1000.0 / options.intervalMs));
    report("stuckReader", static_cast<long long>(options.stuckReader ? 1 : 0));
    report("receivers", static_cast<long long>(options.receivers));
    report("senders", static_cast<long long>(options.senders));
    StuckRunClients clients;
    if (!connectStuckRun(options, server, clients)) return 0;
    TextBook book = makeTextBook(1, probes);
    Receivers receivers;
    for (int fd : clients.healthy) addStream(receivers, fd, true);
    for (int fd : clients.blasters) addStream(receivers, fd, false);
    addStream(receivers, clients.probe[0], false);
    startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
    if (awaitServed(clients.probe[0], receivers, options.receivers, 15s)) {
        measureStuck(options, clients, receivers, book);
    }
    stopReceivers(receivers);
    closeStuckRun(clients);
    return 0;
}

void measureThroughput(const Options& options, int senderFd, const Receivers& receivers) {
    std::this_thread::sleep_for(300ms);
    std::atomic<long long> bytesSent{0};
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + 1s + secondsOf(options.seconds);
    std::thread sender(blast, senderFd, end, std::ref(bytesSent));
    // The first second is for the pace to settle; the measure is what follows.
    std::this_thread::sleep_until(start + 1s);
    std::vector<long long> first = looseBytesNow(receivers);
    ServerSample from = sampleServer(options.serverPids);
    std::this_thread::sleep_until(end - 50ms);
    std::vector<long long> last = looseBytesNow(receivers);
    ServerSample to = sampleServer(options.serverPids);
    sender.join();
    double seconds = secondsBetween(from.at, to.at);
    std::vector<double> rates;
    for (std::size_t i = 0; i < first.size(); ++i) rates.push_back(static_cast<double>(last[i] - first[i]) / seconds);
    double median = percentile(rates, 0.5);
    report("bytesSent", bytesSent.load());
    report("bytesPerSecondPerReceiver", median);
    report("fewestBytesPerSecond", percentile(rates, 0.0));
    report("ceilingPercent", percentOf(median, QuorvelCeilingBytesPerSecond));
    // One sender's piece per pass: the time one pass of the relay takes.
    report("passPeriodMs", median > 0 ? 1000.0 * static_cast<double>(BlockSize) / median : -1.0);
    reportServerCpu(from, to);
}

// One sender at full speed: the bytes per second each receiver gets.
int runThroughput(const Options& options, const sockaddr_in& server) {
    report("receivers", static_cast<long long>(options.receivers));
    std::vector<int> fds = connectClients(server, options.receivers + 1);
    if (connectedAll(fds, static_cast<std::size_t>(options.receivers) + 1)) {
        TextBook book = makeTextBook(1, 1);
        Receivers receivers;
        addStream(receivers, fds[0], false);
        for (std::size_t i = 1; i < fds.size(); ++i) addStream(receivers, fds[i], true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        if (awaitServed(fds[0], receivers, options.receivers, 15s)) measureThroughput(options, fds[0], receivers);
        stopReceivers(receivers);
    }
    closeAll(fds);
    return 0;
}

int runScenario(const Options& options, const sockaddr_in& server) {
    report("scenario", options.scenario);
    if (options.scenario == "idle") return runIdle(options, server);
    if (options.scenario == "sparse") return runSparse(options, server);
    if (options.scenario == "chatter") return runChatter(options, server);
    if (options.scenario == "stuck") return runStuck(options, server);
    if (options.scenario == "throughput") return runThroughput(options, server);
    complain("unknown scenario: " + options.scenario);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    sockaddr_in server{};
    if (!parseOptions(argc, argv, options) || !loopbackTarget(options, server)) return 2;
    raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN);
    // The last word on boundedness: whatever happens, the run ends by then.
    alarm(static_cast<unsigned>(options.timeLimitSeconds));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = runScenario(options, server);
    std::fflush(stdout);
    return status;
}
