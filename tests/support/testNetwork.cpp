/*
 * Builds networks of named hosts through a shell script, runs commands on them and finds out which
 * addresses can be reached. The network's methods put together a script command line and hand it
 * to runCommand, which waits for the end and returns status, output and errors. A process that has
 * to run alongside the test is started as a HostProcess instead, which collects both streams in
 * one memory file and kills its process group at the end. Connections from the test's own host are
 * made directly with sockets.
 */
#include "tests/support/testNetwork.h"

#include "tests/support/testClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifndef QUORVEL_TEST_NETWORK_SCRIPT
#error "QUORVEL_TEST_NETWORK_SCRIPT must name scripts/test-network.sh"
#endif

namespace quorvel::testing {
namespace {

// The script's answer when the system, not the caller, is the obstacle.
constexpr int ImpossibleHere = 77;

const std::string networkScript = QUORVEL_TEST_NETWORK_SCRIPT;

// Reads from the start without moving the offset shared with the writing process, so it can be
// used while that process still runs.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t count = fd >= 0 ? pread(fd, buffer, sizeof buffer, at) : -1;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        at += count;
    }
    return text;
}

// The pointers borrow the strings in command, which must stay unchanged until the exec.
std::vector<char*> argumentVector(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    return arguments;
}

// In the child, between fork and exec: only async-signal-safe calls, as the
// test has threads of its own (the argument vector is made before the fork).
[[noreturn]] void execute(char* const* arguments, int outputFd, int errorFd) {
    // A command that reads standard input gets end of file at once instead of waiting on the
    // test's terminal.
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    // Comes before close_range, which closes the original numbers. Both may be the same file: the
    // streams then share one offset and do not overwrite each other.
    dup2(outputFd, STDOUT_FILENO);
    dup2(errorFd, STDERR_FILENO);
    // Descriptors the test holds (clients' sockets among them) stay with it.
    close_range(3, ~0U, 0);
    execvp(arguments[0], arguments);
    _exit(127);
}

// Digits are put in front as they come: 1000 gives 28, s, and then 27, r, so "rs". The loop runs
// once even for 0, giving "0".
std::string base36(unsigned long value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
        value /= 36;
    } while (value != 0);
    return digits;
}

// Unique per process and per network it makes, and short: interface names
// are built from it and the kernel allows 15 characters.
std::string nextNetworkName() {
    static int made = 0;
    // At most 7 characters: q, up to 5 for the pid, 1 for the counter. Pid 1000 makes qrs0, then
    // qrs1. The counter comes round after 36, so the first network must be down before the 37th is
    // made.
    return "q" + base36(static_cast<unsigned long>(getpid()) % (36UL * 36 * 36 * 36 * 36)) + base36(made++ % 36);
}

std::string seconds(std::chrono::milliseconds patience) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(patience.count()) / 1000.0);
    return text;
}

}  // namespace

// Indexes past the last address wrap round, so two clients can get the same one.
std::string testerClientAddress(int index) {
    return "198.18.0." + std::to_string(101 + index % TesterClientAddresses);
}

CommandResult runCommand(const std::vector<std::string>& command) {
    CommandResult result;
    // Memory files take output of any length without a reader, so the command cannot block while
    // this function is still waiting for it.
    int outputFd = memfd_create("command-stdout", MFD_CLOEXEC);
    int errorFd = memfd_create("command-stderr", MFD_CLOEXEC);
    std::vector<char*> arguments = argumentVector(command);
    pid_t child = outputFd >= 0 && errorFd >= 0 ? fork() : -1;
    if (child == 0) execute(arguments.data(), outputFd, errorFd);
    if (child > 0) {
        int status = 0;
        // A signal to the test may interrupt the wait; giving up then would leave the child
        // uncollected and its status unknown.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.output = readAll(outputFd);
    result.errors = readAll(errorFd);
    for (int fd : {outputFd, errorFd}) {
        if (fd >= 0) close(fd);
    }
    return result;
}

const char* reachName(Reach reach) {
    switch (reach) {
        case Reach::Connected: return "connected";
        case Reach::Refused: return "refused";
        case Reach::TimedOut: return "timed out";
        case Reach::Failed: return "failed";
    }
    return "?";
}

// On success the caller owns the returned descriptor, which is still non-blocking; otherwise the
// result is -1 and reach holds the reason.
int connectWithin(const std::string& source, const std::string& address, std::uint16_t port,
                  std::chrono::milliseconds patience, Reach& reach) {
    reach = Reach::Failed;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = ipv4(source, 0);
    sockaddr_in to = ipv4(address, port);
    int error = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        error = errno;
    } else if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // The socket turns writable whether the handshake succeeded or failed. SO_ERROR tells
            // which: it puts 0 in error for a connection, or the reason, such as ECONNREFUSED.
            pollfd entry{fd, POLLOUT, 0};
            int ready = poll(&entry, 1, static_cast<int>(patience.count()));
            socklen_t size = sizeof error;
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
        }
    }
    if (error == 0) {
        reach = Reach::Connected;
        return fd;
    }
    reach = error == ECONNREFUSED ? Reach::Refused : error == ETIMEDOUT ? Reach::TimedOut : Reach::Failed;
    close(fd);
    return -1;
}

Reach reachFromTester(const std::string& address, std::uint16_t port, std::chrono::milliseconds patience,
                      const std::string& source) {
    Reach reach = Reach::Failed;
    int fd = connectWithin(source, address, port, patience, reach);
    if (fd >= 0) close(fd);
    return reach;
}

NetworkAvailability testNetworkAvailability() {
    CommandResult result = runCommand({networkScript, "check"});
    NetworkAvailability availability;
    availability.available = result.status == 0;
    // Kept apart from other failures: a status that is neither 0 nor this one leaves both flags
    // false, which points to the script itself.
    availability.refused = result.status == ImpossibleHere;
    availability.reason = result.errors;
    return availability;
}

TestNetwork::TestNetwork(const std::vector<std::string>& names) : networkName(nextNetworkName()), hostNames(names) {
    std::vector<std::string> command = {networkScript, "up", networkName};
    for (std::size_t i = 0; i < hostNames.size(); ++i) {
        hostAddresses.push_back("198.18.1." + std::to_string(i + 1));
        command.push_back(hostNames[i] + "=" + hostAddresses.back());
    }
    CommandResult result = runCommand(command);
    up = result.status == 0;
    // Nothing is thrown; the script's status and error text are kept for the test to report.
    if (!up) failureText = "test-network.sh up failed (" + std::to_string(result.status) + "): " + result.errors;
}

TestNetwork::~TestNetwork() {
    // Runs whether or not up succeeded, so a network that was only partly made is handed to the
    // script as well.
    down();
}

std::string TestNetwork::address(const std::string& host) const {
    for (std::size_t i = 0; i < hostNames.size(); ++i) {
        if (hostNames[i] == host) return hostAddresses[i];
    }
    return {};
}

// Only the front of a command line: what is to run on the host has to be appended, as run does.
std::vector<std::string> TestNetwork::launcher(const std::string& host) const {
    return {networkScript, "run", networkName, host};
}

CommandResult TestNetwork::run(const std::string& host, const std::vector<std::string>& command) const {
    std::vector<std::string> whole = launcher(host);
    whole.insert(whole.end(), command.begin(), command.end());
    return runCommand(whole);
}

// Address and port reach bash as $0 and $1, after the command text, so they need no quoting in it.
// The redirection to /dev/tcp makes the connection, and bash fails if it cannot.
Reach TestNetwork::reach(const std::string& fromHost, const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds patience) const {
    // bash connects without a resolver, and says so when refused.
    CommandResult result = run(fromHost, {"timeout", seconds(patience), "bash", "-c", "exec 3<>/dev/tcp/$0/$1",
                                          address, std::to_string(port)});
    // Relies on the script passing on the command's exit status. 124 is what timeout returns when
    // time runs out; other failures are told apart by bash's message.
    if (result.status == 0) return Reach::Connected;
    if (result.status == 124) return Reach::TimedOut;
    return result.errors.find("Connection refused") != std::string::npos ? Reach::Refused : Reach::Failed;
}

bool TestNetwork::cut(const std::string& host, const std::string& other) {
    std::vector<std::string> command = {networkScript, "cut", networkName, host};
    // Left out when empty; otherwise the script would receive an empty string as an argument.
    if (!other.empty()) command.push_back(other);
    return runCommand(command).status == 0;
}

bool TestNetwork::heal(const std::string& host) {
    return runCommand({networkScript, "heal", networkName, host}).status == 0;
}

bool TestNetwork::down() {
    up = false;
    return runCommand({networkScript, "down", networkName}).status == 0;
}

HostProcess::HostProcess(const std::vector<std::string>& command) {
    outputFd = memfd_create("host-process-output", MFD_CLOEXEC);
    if (outputFd < 0) return;
    // Made before the fork, as allocating in the child could hang on a lock that another thread
    // held.
    std::vector<char*> arguments = argumentVector(command);
    child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // Dies with the thread that started it, so with a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execute(arguments.data(), outputFd, outputFd);
    }
    // Also here, so that a kill right after the start finds the group.
    if (child > 0) setpgid(child, child);
}

HostProcess::~HostProcess() {
    kill();
    if (outputFd >= 0) close(outputFd);
}

bool HostProcess::running() {
    // After the exit has been collected the pid may belong to another process, so it is not used
    // again.
    if (child <= 0 || reaped) return false;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == 0) return true;
    reaped = true;
    return false;
}

// Signals the group first, to take along what the command has forked, then waits, so the process
// is gone on return.
void HostProcess::kill() {
    if (child <= 0 || reaped) return;
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
}

bool HostProcess::ended(std::chrono::milliseconds patience) {
    if (child <= 0 || reaped) return true;
    // Polling a pidfd gives the wait a time limit; the exit is collected only if it came in time,
    // so a later call can wait again.
    int watch = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (watch < 0) return false;
    pollfd entry{watch, POLLIN, 0};
    bool exited = poll(&entry, 1, static_cast<int>(patience.count())) == 1;
    close(watch);
    if (exited) {
        int status = 0;
        waitpid(child, &status, 0);
        reaped = true;
    }
    return exited;
}

std::string HostProcess::output() const {
    return readAll(outputFd);
}

}  // namespace quorvel::testing
