#include "tests/support/serverProcess.h"

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel::testing {
namespace {

// Set by hostChanged and cleared by the next server start under Wine, so several changes in a row
// cost one restart.
bool wineserverNeedsRestart = false;

// Gives the command's exit status: 127 when it could not be executed, -1 when a signal ended it.
int run(const std::vector<std::string>& command) {
    pid_t process = fork();
    if (process == 0) {
        std::vector<char*> arguments;
        for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    waitpid(process, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// -k ends the wineserver and -w waits until it is gone, so that the next wine command cannot meet
// the old one.
void restartWineserver() {
    run({"wineserver", "-k"});
    run({"wineserver", "-w"});
}

// A file that cannot be opened reads as empty, so a process that vanishes during a /proc scan
// matches nothing.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

ServerTarget& serverTarget() {
    static ServerTarget target;
    return target;
}

bool prepareWine() {
    // scripts/private-host.sh --wine made the environment (scripts/wine-env.sh
    // is the one place that knows it) and holds the prefix for this run.
    const char* prefix = std::getenv("WINEPREFIX");
    const char* debug = std::getenv("WINEDEBUG");
    if (prefix == nullptr || *prefix == '\0' || debug == nullptr) {
        std::fprintf(stderr, "no Wine environment: start the suite on its own, or under %s\n",
                     "scripts/private-host.sh --wine");
        return false;
    }
    serverTarget().winePrefix = prefix;
    return true;
}

void finishWine() {
    // The prefix is kept for the next run; its wineserver is this run's.
    run({"wineserver", "-k"});
    run({"wineserver", "-w"});
}

void hostChanged() {
    wineserverNeedsRestart = true;
}

ServerProcess::ServerProcess(ServerOptions options) {
    const ServerTarget& target = serverTarget();
    underWine = target.underWine && options.nativeProgram.empty();
    if (underWine && wineserverNeedsRestart) {
        restartWineserver();
        wineserverNeedsRestart = false;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0 || pipe2(controlFds, O_CLOEXEC) != 0) return;
    errorFd = memfd_create("server-stderr", MFD_CLOEXEC);
    std::vector<std::string> command = options.launcher;
    if (underWine) command.push_back("wine");
    command.push_back(options.nativeProgram.empty() ? target.program : options.nativeProgram);
    // Before the test's own, which may end in an option that lacks its value.
    const std::vector<std::string>& always = serverTarget().extraArguments;
    command.insert(command.end(), always.begin(), always.end());
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // The server does not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(pipeEnds[1], STDOUT_FILENO);
        if (errorFd >= 0) dup2(errorFd, STDERR_FILENO);
        // The server starts with the three standard streams only, as from an
        // operator's shell: descriptors the test or its caller hold open would
        // count against its limit and keep test clients' connections alive.
        close_range(3, ~0U, 0);
        if (options.descriptorLimit > 0) {
            rlimit limit{static_cast<rlim_t>(options.descriptorLimit), static_cast<rlim_t>(options.descriptorLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<char*> arguments;
        for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    int readEnd = pipeEnds[0];
    reader = std::thread([this, readEnd] { readOutput(readEnd); });
}

ServerProcess::~ServerProcess() {
    // Joins the reader before the descriptors are closed; otherwise it could poll a number already
    // reused for something else.
    stop();
    for (int fd : {controlFds[0], controlFds[1], errorFd}) {
        if (fd >= 0) close(fd);
    }
}

// May be called again: reaped keeps a second call from signalling a pid that the kernel may have
// given to another process by then.
void ServerProcess::stop() {
    if (child > 0 && !reaped) {
        kill(-child, SIGKILL);
        // The group exists only once the child has run setpgid; this reaches a child that has not
        // got that far.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        reaped = true;
    }
    closeOutput();
    if (reader.joinable()) reader.join();
}

bool ServerProcess::running() {
    if (child <= 0 || reaped) return false;
    // 0 means not yet ended. Otherwise the status stays in the member, where a later exitStatus
    // finds it.
    if (waitpid(child, &status, WNOHANG) == 0) return true;
    reaped = true;
    return false;
}

std::optional<int> ServerProcess::exitStatus(std::chrono::milliseconds patience) {
    if (child <= 0) return std::nullopt;
    if (!reaped) {
        // waitpid takes no time limit, but a pidfd turns readable when the process ends and can be
        // polled with one.
        int watch = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (watch < 0) return std::nullopt;
        pollfd entry{watch, POLLIN, 0};
        bool exited = poll(&entry, 1, static_cast<int>(patience.count())) == 1;
        close(watch);
        if (!exited) return std::nullopt;
        waitpid(child, &status, 0);
        reaped = true;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ServerProcess::errorOutput() {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread leaves the file offset alone. The server shares that offset, so a plain read would
        // move where its next message lands.
        ssize_t count = errorFd >= 0 ? pread(errorFd, buffer, sizeof buffer, at) : -1;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        at += count;
    }
    return text;
}

void ServerProcess::pauseOutput() {
    [[maybe_unused]] ssize_t written = write(controlFds[1], "p", 1);
}

void ServerProcess::resumeOutput() {
    [[maybe_unused]] ssize_t written = write(controlFds[1], "r", 1);
}

// Harmless after the reader has gone: the pipe's read end stays open until the destructor, so the
// byte is just left there.
void ServerProcess::closeOutput() {
    if (controlFds[1] >= 0) {
        [[maybe_unused]] ssize_t written = write(controlFds[1], "c", 1);
    }
}

// Cuts the stream at newlines whatever the read sizes: "ab\ncd" and then "ef\n" give ab and cdef,
// with cd kept in partial between the calls. A last line without a newline is never listed.
void ServerProcess::takeLines(const char* bytes, std::size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    partial.append(bytes, count);
    std::size_t start = 0;
    auto now = std::chrono::steady_clock::now();
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
        output.push_back(partial.substr(start, end - start));
        // Both lists grow together under the lock, so one index serves both; lines completed by
        // one read share a time.
        arrivals.push_back(now);
    }
    partial.erase(0, start);
    arrived.notify_all();
}

// What the pipe holds now, a pipe's worth or a few: a server that goes on
// writing must not keep the reader from closing.
void ServerProcess::drainOutput(int fd, char* buffer, std::size_t size) {
    pollfd entry{fd, POLLIN, 0};
    // POLLIN is checked as well, because an empty pipe whose writers have gone reports just
    // POLLHUP. Sixteen reads of the caller's 65536 bytes bound the drain at 1 MiB.
    for (int reads = 0; reads < 16 && poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0; ++reads) {
        ssize_t count = read(fd, buffer, size);
        if (count <= 0) return;
        takeLines(buffer, static_cast<std::size_t>(count));
    }
}

void ServerProcess::readOutput(int fd) {
    char buffer[65536];
    bool paused = false;
    for (;;) {
        pollfd entries[2] = {{controlFds[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // While paused the server's pipe is not watched; it fills up until the server's blocking
        // writes stall.
        if (poll(entries, paused ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[0].revents != 0) {
            char command = 'c';
            if (read(controlFds[0], &command, 1) != 1 || command == 'c') {
                // What the server wrote before the end is kept: a server that
                // has exited leaves its last lines in the pipe.
                drainOutput(fd, buffer, sizeof buffer);
                break;
            }
            paused = command == 'p';
            continue;
        }
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        takeLines(buffer, static_cast<std::size_t>(count));
    }
    // Once the read end is closed, the server's next write meets a broken pipe.
    close(fd);
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    arrived.notify_all();
}

std::optional<std::size_t> ServerProcess::waitFor(const std::function<bool(const std::string&)>& matches,
                                                  std::size_t first, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<std::size_t> found;
    std::size_t next = first;
    // next keeps its place across wake-ups, so no line is tested twice. Lines are scanned before
    // ended is looked at, so a match among the last ones still counts. matches runs with the lock
    // held and must not call this object's locking methods.
    auto seen = [&] {
        for (; !found && next < output.size(); ++next) {
            if (matches(output[next])) found = next;
        }
        return ended || found.has_value();
    };
    arrived.wait_for(guard, patience, seen);
    seen();
    return found;
}

std::optional<std::size_t> ServerProcess::waitForLine(const std::string& line, std::size_t first,
                                                      std::chrono::milliseconds patience) {
    return waitFor([&](const std::string& candidate) { return candidate == line; }, first, patience);
}

std::size_t ServerProcess::waitForMatches(const std::function<bool(const std::string&)>& matches, std::size_t count,
                                          std::size_t first, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> guard(lock);
    std::size_t found = 0;
    std::size_t next = first;
    auto enough = [&] {
        // Goes through all lines there are without stopping at count: asked for 2 with 5 matching
        // lines listed, it gives 5.
        for (; next < output.size(); ++next) found += matches(output[next]) ? 1 : 0;
        return ended || found >= count;
    };
    arrived.wait_for(guard, patience, enough);
    enough();
    return found;
}

std::vector<std::string> ServerProcess::waitForLineCount(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, patience, [&] { return ended || output.size() >= count; });
    return output;
}

std::vector<std::string> ServerProcess::lines() const {
    std::lock_guard<std::mutex> guard(lock);
    return output;
}

std::chrono::steady_clock::time_point ServerProcess::arrival(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock);
    return arrivals.at(index);
}

std::size_t ServerProcess::lineCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return output.size();
}

bool ServerProcess::waitUntilListening() {
    return waitForLine("Listening for connections...").has_value();
}

pid_t ServerProcess::socketHolder() const {
    if (!underWine) return child;
    // The wineserver of our prefix: the one whose environment names it.
    std::string wanted = "WINEPREFIX=" + serverTarget().winePrefix;
    DIR* processes = opendir("/proc");
    pid_t found = -1;
    for (dirent* entry; processes != nullptr && (entry = readdir(processes)) != nullptr;) {
        pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
        if (candidate <= 0) continue;
        std::string base = "/proc/" + std::string(entry->d_name);
        if (readText(base + "/comm").rfind("wineserver", 0) != 0) continue;
        std::string environment = readText(base + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (("\n" + environment).find("\n" + wanted + "\n") != std::string::npos) found = candidate;
    }
    if (processes != nullptr) closedir(processes);
    return found;
}

int openDescriptors(pid_t process) {
    DIR* descriptors = opendir(("/proc/" + std::to_string(process) + "/fd").c_str());
    if (descriptors == nullptr) return -1;
    int count = 0;
    for (dirent* entry; (entry = readdir(descriptors)) != nullptr;) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(descriptors);
    return count;
}

long residentKiB(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        // In a line such as "VmRSS:  5120 kB", atol starts after the 6 characters of the name,
        // skips the blanks and stops at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace quorvel::testing
