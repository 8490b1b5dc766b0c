#pragma once
// Whether a text the operator gave can be a host name at all, before any
// lookup: the same on every system.

#include <string_view>

namespace quorvel {

// Letters, digits, hyphens and dots, and a last label that is not all
// digits: the resolver would take 1.2.3 or 010.1 for an address in a form
// of its own.
bool looksLikeHostName(std::string_view text);

}  // namespace quorvel
