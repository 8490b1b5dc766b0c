// GetComputerNameExW for the one name the server asks for: the DNS domain.

#include "platform/posix/winsock.h"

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

// Host names are ASCII in practice; anything else is taken as UTF-8 and any
// malformed byte becomes U+FFFD.
std::u16string utf16FromUtf8(const std::string& text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool wellFormed = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; wellFormed && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            wellFormed = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!wellFormed || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            units.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        i += static_cast<std::size_t>(length);
    }
    return units;
}

BOOL fail(DWORD error) {
    lastKernelError = error;
    return FALSE;
}

}  // namespace

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    if (format != ComputerNameDnsDomain || size == nullptr) return fail(ERROR_INVALID_PARAMETER);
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
