// The twin hands its constants and address structures to the kernel as they
// are, so they must be the system's own: checked here, where both are seen.

#include "platform/sockets.h"

// Ours, taken before the system's headers come in: from then on their macros
// of the same names stand for these.
namespace quorvel::ours {

constexpr long AfInet = AF_INET;
constexpr long AfInet6 = AF_INET6;
constexpr long IpprotoIpv6 = IPPROTO_IPV6;
constexpr long Ipv6V6only = IPV6_V6ONLY;
constexpr long SockStream = SOCK_STREAM;
constexpr long IpprotoTcp = IPPROTO_TCP;
constexpr long Somaxconn = SOMAXCONN;
constexpr long SolSocket = SOL_SOCKET;
constexpr long SoSndbuf = SO_SNDBUF;
constexpr long SoLinger = SO_LINGER;
constexpr long TcpNodelay = TCP_NODELAY;
constexpr long Fionbio = FIONBIO;
constexpr long SdReceive = SD_RECEIVE;
constexpr long SdSend = SD_SEND;
constexpr long SdBoth = SD_BOTH;
// Address constants are unsigned and 32 bits wide, like in_addr_t; 0xFFFFFFFF would not fit a
// signed long of 32 bits.
constexpr std::uint32_t InaddrAny = INADDR_ANY;
constexpr std::uint32_t InaddrLoopback = INADDR_LOOPBACK;
constexpr std::uint32_t InaddrNone = INADDR_NONE;

}  // namespace quorvel::ours

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <type_traits>

namespace quorvel {
namespace {

static_assert(ours::AfInet == AF_INET);
static_assert(ours::AfInet6 == AF_INET6);
static_assert(ours::IpprotoIpv6 == IPPROTO_IPV6);
static_assert(ours::Ipv6V6only == IPV6_V6ONLY);
static_assert(ours::SockStream == ::SOCK_STREAM);
static_assert(ours::IpprotoTcp == ::IPPROTO_TCP);
static_assert(ours::Somaxconn == SOMAXCONN);
static_assert(ours::SolSocket == SOL_SOCKET);
static_assert(ours::SoSndbuf == SO_SNDBUF);
static_assert(ours::SoLinger == SO_LINGER);
static_assert(ours::TcpNodelay == TCP_NODELAY);
static_assert(ours::Fionbio == static_cast<long>(FIONBIO));
static_assert(ours::SdReceive == SHUT_RD);
static_assert(ours::SdSend == SHUT_WR);
static_assert(ours::SdBoth == SHUT_RDWR);
static_assert(ours::InaddrAny == INADDR_ANY);
static_assert(ours::InaddrLoopback == INADDR_LOOPBACK);
static_assert(ours::InaddrNone == INADDR_NONE);

// Identity, not just equal size: a pointer to one type could not otherwise stand for a pointer to
// the other.
static_assert(std::is_same_v<u_long, ::u_long>);
static_assert(std::is_same_v<u_short, ::in_port_t>);
static_assert(std::is_same_v<u_short, ::sa_family_t>);
static_assert(std::is_same_v<decltype(in_addr::s_addr), ::in_addr_t>);

// The same size and alignment; then each member at the same place, and the
// arrays of the same length.
template <typename Ours, typename System>
constexpr bool sameShape = sizeof(Ours) == sizeof(System) && alignof(Ours) == alignof(System);

static_assert(sameShape<in_addr, ::in_addr>);
static_assert(offsetof(in_addr, s_addr) == offsetof(::in_addr, s_addr));

static_assert(sameShape<sockaddr, ::sockaddr>);
static_assert(offsetof(sockaddr, sa_family) == offsetof(::sockaddr, sa_family));
static_assert(offsetof(sockaddr, sa_data) == offsetof(::sockaddr, sa_data));
// Equal offset and total size could still hide a shorter array followed by padding, so the length
// is compared as well.
static_assert(sizeof(sockaddr::sa_data) == sizeof(::sockaddr::sa_data));

// 2 bytes of family, 2 of port, 4 of address and 8 of zeros make 16.
static_assert(sameShape<sockaddr_in, ::sockaddr_in> && sizeof(sockaddr_in) == 16);
static_assert(offsetof(sockaddr_in, sin_family) == offsetof(::sockaddr_in, sin_family));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(offsetof(sockaddr_in, sin_zero) == offsetof(::sockaddr_in, sin_zero));
static_assert(sizeof(sockaddr_in::sin_zero) == sizeof(::sockaddr_in::sin_zero));

// The system's union also holds 32-bit words, so it is aligned to 4; our plain byte array gets
// that only from its alignas.
static_assert(sameShape<in6_addr, ::in6_addr>);
// 2 + 2 + 4 + 16 + 4 bytes make 28, with the scope at offset 24 and no padding.
static_assert(sameShape<sockaddr_in6, ::sockaddr_in6> && sizeof(sockaddr_in6) == 28);
static_assert(offsetof(sockaddr_in6, sin6_family) == offsetof(::sockaddr_in6, sin6_family));
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(::sockaddr_in6, sin6_port));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(::sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));

// A linger passes through setsockopt as raw bytes, so the compiler would not notice a different
// layout there.
static_assert(sameShape<linger, ::linger>);
static_assert(offsetof(linger, l_onoff) == offsetof(::linger, l_onoff));
static_assert(offsetof(linger, l_linger) == offsetof(::linger, l_linger));

// 2 bytes of family and 126 of padding make 128. The padding's name and place are ours alone, so
// just the family's offset is compared.
static_assert(sameShape<sockaddr_storage, ::sockaddr_storage>);
static_assert(offsetof(sockaddr_storage, ss_family) == offsetof(::sockaddr_storage, ss_family));

}  // namespace
}  // namespace quorvel
