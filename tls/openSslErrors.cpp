#include "tls/openSslErrors.h"

#include <openssl/err.h>

#include <cstring>

namespace quorvel {

void clearOpenSslErrors() {
    ERR_clear_error();
}

std::string takeOpenSslReason() {
    // The first error is the cause; the later ones are the callers above it
    // saying that they failed too ("PEM lib", "system lib").
    unsigned long error = ERR_peek_error();
    ERR_clear_error();
    if (error == 0) return "no reason given";
    if (ERR_SYSTEM_ERROR(error)) return std::strerror(static_cast<int>(ERR_GET_REASON(error)));
    if (const char* reason = ERR_reason_error_string(error)) return reason;
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

}  // namespace quorvel
