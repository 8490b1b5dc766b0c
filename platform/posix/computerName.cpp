// GetComputerNameExW for the one name the server asks for: the DNS domain.

#include "platform/posix/winsock.h"
#include "platform/utf8.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quorvel {
namespace {

thread_local DWORD lastKernelError = 0;

// The host's fully qualified name, as `hostname -f` finds it; the bare host
// name when it does not resolve.
std::string fullyQualifiedHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string qualified = name;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr) qualified = found->ai_canonname;
        freeaddrinfo(found);
    }
    return qualified;
}

std::string dnsDomain() {
    std::string qualified = fullyQualifiedHostName();
    std::string::size_type dot = qualified.find('.');
    return dot == std::string::npos ? std::string() : qualified.substr(dot + 1);
}

BOOL fail(DWORD error) {
    lastKernelError = error;
    return FALSE;
}

}  // namespace

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    if (format != ComputerNameDnsDomain || size == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Host names are ASCII in practice; anything else is taken as UTF-8.
    std::u16string domain = utf16FromUtf8(dnsDomain());
    // As on Windows: the size given counts the terminating zero; the size
    // returned on success does not, and on failure says how much is needed.
    if (buffer == nullptr || *size < domain.size() + 1) {
        *size = static_cast<DWORD>(domain.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    domain.copy(buffer, domain.size());
    buffer[domain.size()] = u'\0';
    *size = static_cast<DWORD>(domain.size());
    return TRUE;
}

DWORD GetLastError() {
    return lastKernelError;
}

}  // namespace quorvel
