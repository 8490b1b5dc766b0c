/*
 * Checks the text's characters and its last label by plain comparison, independent of the locale.
 */
#include "platform/hostNameForm.h"

namespace quorvel {

bool looksLikeHostName(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
    }
    std::size_t lastDot = text.find_last_of('.');
    // Without a dot the whole text is the last label. After a trailing dot it is empty, so
    // "example." is refused.
    std::string_view last = text.substr(lastDot == std::string_view::npos ? 0 : lastDot + 1);
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace quorvel
