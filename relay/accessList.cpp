#include "relay/accessList.h"

#include "console/addressText.h"
#include "console/displayText.h"
#include "platform/hostName.h"
#include "platform/hostNameForm.h"
#include "platform/regularFile.h"

#include <algorithm>
#include <vector>

namespace quorvel {
namespace {

constexpr int KeyBits = 128;
constexpr int MappedIPv4Bits = 96;  // the bits of ::ffff: before an IPv4 address
constexpr std::size_t LongestShownEntry = 80;

// Each byte keeps between 0 and 8 of its leading bits. For bits = 100, bytes 0 to 11 stay whole,
// byte 12 keeps 4 (0xFF00 >> 4 ends in 0xF0), and bytes 13 to 15 become zero.
AddressKey masked(AddressKey key, int bits) {
    for (int i = 0; i < 16; ++i) {
        const int kept = std::clamp(bits - 8 * i, 0, 8);
        key[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xFF00u >> kept);
    }
    return key;
}

bool inBlocks(const AddressBlocks& blocks, const AddressKey& key) {
    return std::any_of(blocks.byLength.begin(), blocks.byLength.end(), [&](const auto& length) {
        return length.second.count(masked(key, length.first)) > 0;
    });
}

// A prefix length as people write one: a decimal number without sign or
// leading zeros, at most most.
bool parsePrefixLength(std::string_view text, int most, int& bits) {
    // Three digits are enough for 128 and keep value below 1000, so it cannot overflow. "0"
    // passes, "08" does not; bits is left alone on failure.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > most) return false;
    bits = value;
    return true;
}

// Only printable ASCII can be an address or a host name; anything else is
// refused before it reaches a parser that reads C strings or the resolver.
bool printableAscii(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are
    // past 0x7F).
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::string blockText(Endpoint address, int bits) {
    const bool ipv4 = address.family == AddressFamily::IPv4;
    const AddressKey key = masked(addressKey(address), bits + (ipv4 ? MappedIPv4Bits : 0));
    if (ipv4) {
        std::copy(key.begin() + 12, key.end(), address.address.begin());
    } else {
        address.address = key;
    }
    return addressText(address) + "/" + std::to_string(bits);
}

// An address, or ADDRESS/BITS.
bool addBlock(AddressBlocks& blocks, const Endpoint& address, std::string_view prefix, bool hasPrefix,
              std::string& whyNot) {
    const bool ipv4 = address.family == AddressFamily::IPv4;
    const int most = ipv4 ? 32 : KeyBits;
    // Without a prefix the block is the single address: 32 for IPv4 becomes 128 key bits below.
    int bits = most;
    if (hasPrefix && !parsePrefixLength(prefix, most, bits)) {
        whyNot = "is not a block: its prefix length must be a number from 0 to " + std::to_string(most);
        return false;
    }
    const int keyBits = bits + (ipv4 ? MappedIPv4Bits : 0);
    const AddressKey key = addressKey(address);
    // A key with stray bits could never equal a masked peer key, so the entry would silently match
    // nobody; it is refused instead.
    if (masked(key, keyBits) != key) {
        whyNot = "is not a block: the bits past its prefix must be zero, as in " + blockText(address, bits);
        return false;
    }
    blocks.byLength[keyBits].insert(key);
    return true;
}

bool addHostName(AddressBlocks& blocks, const std::string& name, std::string& whyNot) {
    std::vector<Endpoint> addresses;
    if (!allAddressesOf(name, addresses)) {
        whyNot = "is a host name that resolves to no address";
        return false;
    }
    // All 128 bits count, so each resolved address matches exactly.
    for (const Endpoint& address : addresses) blocks.byLength[KeyBits].insert(addressKey(address));
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool mayJoin(const AccessList& list, const Endpoint& peer) {
    // With no lists in use, the key need not be built.
    if (!list.allowListed && list.denied.byLength.empty()) return true;
    const AddressKey key = addressKey(peer);
    // Denied is checked first, so an address in both lists is refused.
    if (inBlocks(list.denied, key)) return false;
    return !list.allowListed || inBlocks(list.allowed, key);
}

bool addAccessEntry(AddressBlocks& blocks, std::string_view entry, std::string& whyNot) {
    const char* const neither = "is neither an address, a block ADDRESS/BITS nor a host name";
    if (!printableAscii(entry)) {
        whyNot = neither;
        return false;
    }
    const std::size_t slash = entry.find('/');
    const bool hasPrefix = slash != std::string_view::npos;
    const std::string address(entry.substr(0, slash));
    Endpoint parsed;
    if (parseAddress(address, parsed)) {
        return addBlock(blocks, parsed, hasPrefix ? entry.substr(slash + 1) : "", hasPrefix, whyNot);
    }
    if (isScopedIPv6Address(address)) {
        whyNot = ScopedAddressRefusal;
        return false;
    }
    // 0x7f000001, 2130706433, 0177.0.0.1, 1.2.3: a lookup would take them
    // for an address the operator did not write.
    if (resolverReadsAsAddress(address)) {
        whyNot = "is an address in a form other than four numbers 0 to 255 with dots, such as 127.0.0.1";
        return false;
    }
    if (!hasPrefix && looksLikeHostName(address)) return addHostName(blocks, address, whyNot);
    whyNot = neither;
    return false;
}

std::string shownEntry(std::string_view entry) {
    std::string shown;
    // The cut is made before escaping, so the shown text can be longer than 80 characters.
    appendDisplayText(shown, entry.substr(0, LongestShownEntry));
    if (entry.size() > LongestShownEntry) shown += "...";
    return shown;
}

// Entries added before the faulty one stay in blocks, so a caller that gets false holds a partial
// list.
bool addAccessText(AddressBlocks& blocks, std::string_view text, ListFault& fault) {
    int line = 1;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n') ++line;
        if (blank(c)) {
            ++at;
            continue;
        }
        if (c == '#') {
            // Stops on the line end, not past it, so that the next pass counts the line.
            at = std::min(text.find('\n', at), text.size());
            continue;
        }
        // The first character is neither blank nor '#', so an entry has at least one character and
        // the loop advances. "a#b" gives the entry "a" and a comment.
        std::size_t end = at;
        while (end < text.size() && !blank(text[end]) && text[end] != '#') ++end;
        const std::string_view entry = text.substr(at, end - at);
        std::string whyNot;
        if (!addAccessEntry(blocks, entry, whyNot)) {
            fault = ListFault{line, shownEntry(entry), whyNot};
            return false;
        }
        at = end;
    }
    return true;
}

bool readAccessFile(const std::string& path, std::string& text, std::string& whyNot) {
    const FileRead read = readRegularFile(path, MostAccessFileBytes, text);
    switch (read.result) {
    case FileReadResult::Read:
        return true;
    case FileReadResult::CannotRead:
        whyNot = "cannot be read: " + read.systemReason;
        return false;
    case FileReadResult::NotRegular:
        whyNot = "is not a regular file";
        return false;
    case FileReadResult::TooLarge:
        break;
    }
    whyNot = "cannot be read: it is larger than " + std::to_string(MostAccessFileBytes >> 20) + " MiB";
    return false;
}

}  // namespace quorvel
