#pragma once
// How a client's text is shown on the console. The bytes relayed to other
// clients are never changed; only what the operator's terminal gets is. A
// client must not be able to drive the terminal with control sequences nor
// forge report lines with line breaks of its own, nor reorder or hide what
// the operator reads.
//
// - one LF, or CR LF, at the very end ends the line and is not shown;
// - other bytes below 0x20 but TAB, the byte 0x7F, bytes that are not part of
//   well-formed UTF-8, the C1 controls U+0080 to U+009F, and the
//   bidirectional and invisible format characters (U+200B to U+200F, U+202A
//   to U+202E, U+2066 to U+2069, U+FEFF) show as \xHH, one for each byte;
// - printable ASCII, TAB and well-formed UTF-8 show as they are.

#include <string>
#include <string_view>

namespace quorvel {

void appendDisplayText(std::string& out, std::string_view text);

}  // namespace quorvel
