// Whole regular files on Windows. Opening a pipe or a device does not wait;
// only a file on a disk is then read from.

#include "platform/regularFile.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {
namespace {

// Why, in the C library's words, as fopen said it before: the errors a
// file's path or its rights give, the rest by number.
FileRead cannotRead(DWORD error) {
    int number = 0;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
        number = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        number = EACCES;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        number = ENOMEM;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        number = EMFILE;
        break;
    default:
        return FileRead{FileReadResult::CannotRead, "Windows error " + std::to_string(error)};
    }
    return FileRead{FileReadResult::CannotRead, std::strerror(number)};
}

// The path as the C library took it: in the system's ANSI code page, as
// the command line comes.
std::wstring widePath(const std::string& path) {
    int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (length <= 0) return L"";
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

struct OpenFile {
    HANDLE handle;
    ~OpenFile() { CloseHandle(handle); }
};

// Up to one byte past the most, so that a file that grew since its size was
// asked is still found too large.
FileRead readAll(HANDLE file, std::size_t sizeSeen, std::size_t mostBytes, std::string& bytes) {
    std::string read(sizeSeen + 1, '\0');
    std::size_t taken = 0;
    while (taken <= mostBytes) {
        if (taken == read.size()) read.resize(std::min(2 * read.size(), mostBytes + 1));
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(read.size() - taken, 1u << 20));
        DWORD count = 0;
        if (!ReadFile(file, read.data() + taken, wanted, &count, nullptr)) return cannotRead(GetLastError());
        if (count == 0) break;
        taken += count;
    }
    if (taken > mostBytes) return FileRead{FileReadResult::TooLarge, ""};
    read.resize(taken);
    bytes = std::move(read);
    return FileRead{};
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t mostBytes, std::string& bytes) {
    bytes.clear();
    const std::wstring wide = widePath(path);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder does not open as a file: said as on Linux.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return FileRead{FileReadResult::CannotRead, std::strerror(EISDIR)};
        }
        return cannotRead(error);
    }
    OpenFile file{handle};
    if (GetFileType(handle) != FILE_TYPE_DISK) return FileRead{FileReadResult::NotRegular, ""};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return cannotRead(GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) > mostBytes) return FileRead{FileReadResult::TooLarge, ""};
    return readAll(handle, static_cast<std::size_t>(size.QuadPart), mostBytes, bytes);
}

}  // namespace quorvel
