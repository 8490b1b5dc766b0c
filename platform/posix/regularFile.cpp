// Whole regular files on Linux. The file is opened without waiting (a FIFO
// opened for reading would wait for a writer) and looked at before any read.

#include "platform/regularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

FileRead cannotRead(int error) {
    return FileRead{FileReadResult::CannotRead, std::strerror(error)};
}

struct OpenFile {
    int fd;
    ~OpenFile() { close(fd); }
};

// Up to one byte past the most, so that a file that grew since fstat is
// still found too large; room for what fstat said, and more as it comes.
FileRead readAll(int fd, std::size_t sizeSeen, std::size_t mostBytes, std::string& bytes) {
    std::string read(sizeSeen + 1, '\0');
    std::size_t taken = 0;
    while (taken <= mostBytes) {
        if (taken == read.size()) read.resize(std::min(2 * read.size(), mostBytes + 1));
        ssize_t count = ::read(fd, read.data() + taken, read.size() - taken);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return cannotRead(errno);
        if (count == 0) break;
        taken += static_cast<std::size_t>(count);
    }
    if (taken > mostBytes) return FileRead{FileReadResult::TooLarge, ""};
    read.resize(taken);
    bytes = std::move(read);
    return FileRead{};
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t mostBytes, std::string& bytes) {
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return cannotRead(errno);
    OpenFile file{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) return cannotRead(errno);
    // A folder opens, and would fail at its first read: said as a read would.
    if (S_ISDIR(status.st_mode)) return cannotRead(EISDIR);
    if (!S_ISREG(status.st_mode)) return FileRead{FileReadResult::NotRegular, ""};
    const auto size = static_cast<unsigned long long>(status.st_size);
    if (size > mostBytes) return FileRead{FileReadResult::TooLarge, ""};
    return readAll(fd, static_cast<std::size_t>(size), mostBytes, bytes);
}

}  // namespace quorvel
