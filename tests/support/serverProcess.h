#pragma once
// The server under test as a child process, native or under Wine. Its
// standard output is read as it comes, on a thread of its own, so that the
// server never waits for the test to read.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

using namespace std::chrono_literals;

// How long a test waits for something the server is about to do. Generous:
// the machines are shared and Wine starts slowly; a passing test never waits
// this long.
constexpr std::chrono::milliseconds Patience = 20s;

// Which server the tests run: set once from the command line.
struct ServerTarget {
    std::string program;   // the quorvel binary, or quorvel.exe
    bool underWine = false;
    std::string winePrefix;
    // Given to every server the suite starts, before the test's own.
    std::vector<std::string> extraArguments;
};
ServerTarget& serverTarget();

// Takes the Wine environment that the private host made for the run: a
// prefix held by this run alone, whose wineserver, and with it every socket
// of the server, lives on the host. Says why on stderr when there is none.
bool prepareWine();
// Ends the run's wineserver.
void finishWine();

// Wine reads the host name once per wineserver: after a change the next
// server starts with a fresh one.
void hostChanged();

struct ServerOptions {
    int descriptorLimit = 0;  // 0: the test's own limit
    std::vector<std::string> arguments;  // given to the server
    // A command the server is started through, such as one that runs it on
    // another host of a test network; empty: started directly.
    std::vector<std::string> launcher;
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until a line from the first-th on matches; its index, or nothing.
    std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& matches, std::size_t first = 0,
                                       std::chrono::milliseconds patience = Patience);
    std::optional<std::size_t> waitForLine(const std::string& line, std::size_t first = 0,
                                           std::chrono::milliseconds patience = Patience);
    // Waits until count lines from the first-th on match; how many did.
    std::size_t waitForMatches(const std::function<bool(const std::string&)>& matches, std::size_t count,
                               std::size_t first = 0, std::chrono::milliseconds patience = Patience);
    // Waits until at least count lines have come; all lines so far.
    std::vector<std::string> waitForLineCount(std::size_t count, std::chrono::milliseconds patience = Patience);
    std::vector<std::string> lines() const;
    std::size_t lineCount() const;
    // When the line at index reached the test.
    std::chrono::steady_clock::time_point arrival(std::size_t index) const;

    // Until "Listening for connections..."; false if it never came.
    bool waitUntilListening();

    bool running();
    // Waits until the server has ended by itself; its exit status, -1 when it
    // was ended by a signal, nothing when it still runs after patience.
    std::optional<int> exitStatus(std::chrono::milliseconds patience = Patience);
    // What it has written on standard error so far.
    std::string errorOutput();
    pid_t pid() const { return child; }

    // The test stops reading the server's standard output, as a paused pager
    // would, and reads on again; closing it is a reader that has gone.
    void pauseOutput();
    void resumeOutput();
    void closeOutput();
    // The process that holds the server's sockets: under Wine, its wineserver.
    pid_t socketHolder() const;
    void stop();

private:
    void readOutput(int fd);
    void takeLines(const char* bytes, std::size_t count);
    void drainOutput(int fd, char* buffer, std::size_t size);

    pid_t child = -1;
    int status = -1;
    bool reaped = false;
    int errorFd = -1;
    std::thread reader;
    // The reader thread waits here while the output is paused; closed is the
    // end of the output for good.
    int controlFds[2] = {-1, -1};
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> output;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::string partial;
    bool ended = false;
};

// Open descriptors of a process, from /proc.
int openDescriptors(pid_t process);
// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t process);

}  // namespace quorvel::testing
