#pragma once
// Who may join: the operator's addresses allowed and denied (--allow,
// --deny, --allow-file, --deny-file). Without an allow list anyone not
// denied joins; with one, only the allowed do, and an allow list that came
// out empty (an empty file) lets no one in; the denied never join. An entry
// is a block of addresses: one address, ADDRESS/BITS, or every address a
// host name resolved to when the server started.
//
// Addresses are matched as admission counts them, on their sixteen-byte
// keys, an IPv4 one as IPv4-mapped IPv6: an IPv4 client matches an IPv4
// entry whether it came over IPv4 or to a dual-stack socket, and an IPv4
// block /n is the block /(96+n) of the keys. So ::/0 holds every address of
// both families, and ::ffff:0:0/96 the same as 0.0.0.0/0.

#include "platform/endpoint.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quorvel {

// A set of blocks of addresses, kept by prefix length, so that a lookup
// costs one search per length in use, however long the operator's lists.
struct AddressBlocks {
    // For each prefix length in bits (0 to 128), the keys that begin its
    // blocks, the bits past the prefix zero.
    std::map<int, std::set<AddressKey>> byLength;
};

struct AccessList {
    bool allowListed = false;  // an allow list was given: only the allowed join
    AddressBlocks allowed;
    AddressBlocks denied;
};

// Whether the peer may join. Accept loop, before the admission limits, so
// that a client refused here takes no place.
bool mayJoin(const AccessList& list, const Endpoint& peer);

// Why an IPv6 address with a zone (fe80::1%eth0) is refused, as an entry
// and as --bind.
constexpr const char* ScopedAddressRefusal = "is a scoped address; scoped addresses are not supported";

// Adds what one entry names: an address (IPv4 as four numbers with dots,
// IPv6 in its standard text, also in brackets), a block ADDRESS/BITS whose
// bits past its prefix are zero, or a host name, with every address it
// resolves to now. False, and why in the operator's words, when the entry
// is none of them (or an address with a zone); nothing is added then.
bool addAccessEntry(AddressBlocks& blocks, std::string_view entry, std::string& whyNot);

// An entry as a line for the operator may hold it: what a terminal would
// take for a control shown as \xHH, and a long one cut.
std::string shownEntry(std::string_view entry);

// What was wrong with a list's text: the line, from 1, the entry as it may
// be shown on a console, and why.
struct ListFault {
    int line = 0;
    std::string shownEntry;
    std::string why;
};

// Adds the entries of a list's text: separated by blanks or line ends, with
// '#' and the rest of its line a comment. False at the first bad entry.
bool addAccessText(AddressBlocks& blocks, std::string_view text, ListFault& fault);

// The whole of a list's file; false when it cannot be read, is not a
// regular file (a FIFO is refused, never waited on) or is past
// MostAccessFileBytes, and why in the operator's words.
constexpr std::size_t MostAccessFileBytes = 16u << 20;
bool readAccessFile(const std::string& path, std::string& text, std::string& whyNot);

}  // namespace quorvel
