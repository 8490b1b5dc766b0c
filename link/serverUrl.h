#pragma once
// The NATS server URLs of --cluster, in the one form the link takes:
// [nats://|tls://][USER[:PASSWORD]@]HOST[:PORT], HOST a host name, an IPv4
// address or an IPv6 address in brackets, PORT 1 to 65535 (default 4222);
// tls:// asks for TLS. The operator sees a server only as HOST:PORT: a
// password never reaches the console.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

constexpr std::uint16_t NatsDefaultPort = 4222;

struct ServerUrl {
    std::string host;
    std::uint16_t port = NatsDefaultPort;
    bool tls = false;          // tls://
    bool credentials = false;  // USER[:PASSWORD]@ given
};

// False when the text is not in that form.
bool parseServerUrl(std::string_view url, ServerUrl& parsed);

// HOST:PORT of a URL in that form. Of anything else, what can be read as
// HOST[:PORT] after the scheme and the last '@' (a host name and at most a
// number after one colon), or nothing at all: a malformed URL may hold a
// password anywhere, as in nats://user:secret:host, where the '@' is
// missing.
std::string shownServer(std::string_view url);

}  // namespace quorvel
