#pragma once
// How a client's text is shown on the console. The bytes relayed to other
// clients are never changed; only what the operator's terminal gets is. A
// client must not be able to drive the terminal with control sequences nor
// forge report lines with line breaks of its own, nor reorder or hide what
// the operator reads.
//
// - one LF, or CR LF, at the very end ends the line and is not shown;
// - other bytes below 0x20 but TAB, the backslash, the byte 0x7F, bytes that
//   are not part of well-formed UTF-8, and the code points of the table in
//   displayText.cpp (the C1 controls, every Bidi_Control and
//   Default_Ignorable_Code_Point of Unicode, U+2028, U+2029 and U+FFF9 to
//   U+FFFB) show as \xHH, one for each byte, in lower case hexadecimal;
// - printable ASCII, TAB and other well-formed UTF-8 show as they are.
//
// A client's own backslash shows as \x5c, so every "\x" in the display form
// is an escape the server made, and undoing the escapes gives back the text
// without its line end, byte for byte.

#include <string>
#include <string_view>

namespace quorvel {

void appendDisplayText(std::string& out, std::string_view text);

}  // namespace quorvel
