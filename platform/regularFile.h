#pragma once
// The operator's files (a certificate, a key, a list of addresses), read
// whole without ever waiting on what is not a file: a FIFO, a device or a
// socket in a file's place is refused at once rather than opened and read,
// where it would hold the server until someone wrote to it.

#include <cstddef>
#include <string>

namespace quorvel {

enum class FileReadResult {
    Read,        // the whole file is in bytes
    CannotRead,  // it cannot be opened or read; systemReason says why
    NotRegular,  // it is a FIFO, a device, a socket: not a regular file
    TooLarge,    // it holds more than the most asked for
};

struct FileRead {
    FileReadResult result = FileReadResult::Read;
    // With CannotRead, why in the system's words: "No such file or
    // directory", "Permission denied", "Is a directory".
    std::string systemReason;
};

// Reads the whole of a regular file of at most mostBytes into bytes (left
// empty unless it was read). A folder cannot be read; what else is not a
// regular file is never read from.
FileRead readRegularFile(const std::string& path, std::size_t mostBytes, std::string& bytes);

}  // namespace quorvel
