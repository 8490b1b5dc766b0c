#pragma once
// Report lines: the operator's only view of the server. Each line is written
// whole, with one write, and flushed at once; lines of the two threads never
// run into each other.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quorvel {

void writeReportLine(std::initializer_list<std::string_view> pieces);

// A fixed prefix, which ends in ": ", and an error number in decimal.
void writeErrorLine(std::string_view prefix, std::int32_t code);

// A text a client sent, in the form that is safe to show on a terminal.
void writeTextLine(std::string_view receivedText);

}  // namespace quorvel
