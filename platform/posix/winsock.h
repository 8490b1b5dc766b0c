#pragma once
// The Winsock 2 names the server uses, for systems that are not Windows.
//
// The rest of the server is written once, against Winsock. Here those names are
// given the behaviour the server relies on from Winsock wherever POSIX sockets
// would differ: Winsock's error numbers, a failing listen on an unbound socket,
// a send that never raises SIGPIPE, and a port that can be bound again while
// connections of an earlier run linger.
//
// Everything is declared here, in namespace quorvel, and none of the system's
// socket headers is included: the code above the platform cannot call the C
// library's send or recv and so miss what the twin adds (a check in the tests
// makes sure). The constants and structures are the system's own values and
// layouts, which the twin hands to the kernel as they are; systemValues.cpp
// compares them with the system's.
//
// A file that also includes the system's socket headers (the platform's own,
// the tests, the benchmark) may include them before or after this one. Their
// macros of the same names stand for the same values: where they are already
// there, they are set aside while ours are declared, and the byte order
// functions are declared with their names in parentheses, which keeps a
// function-like macro of the same name from expanding.

#include <cstdint>

namespace quorvel {

using SOCKET = unsigned int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPDWORD = DWORD*;
using u_short = unsigned short;
using u_long = unsigned long;

constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Addresses, in network byte order, laid out as the kernel takes them.
struct in_addr {
    std::uint32_t s_addr;
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    u_short sin_family;
    u_short sin_port;
    in_addr sin_addr;
    unsigned char sin_zero[8];
};

// The system's s6_addr is a macro that names a member of its own union.
#pragma push_macro("s6_addr")
#undef s6_addr
struct alignas(4) in6_addr {
    unsigned char s6_addr[16];
};
#pragma pop_macro("s6_addr")

struct sockaddr_in6 {
    u_short sin6_family;
    u_short sin6_port;
    std::uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;
};

// Room for an address of any family.
struct alignas(8) sockaddr_storage {
    u_short ss_family;
    char ss_padding[126];
};

struct linger {
    int l_onoff;
    int l_linger;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    int h_addrtype;
    int h_length;
    char** h_addr_list;
};

#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#pragma push_macro("IPPROTO_IPV6")
#pragma push_macro("IPV6_V6ONLY")
#pragma push_macro("SOMAXCONN")
#pragma push_macro("SOL_SOCKET")
#pragma push_macro("SO_SNDBUF")
#pragma push_macro("SO_LINGER")
#pragma push_macro("TCP_NODELAY")
#pragma push_macro("FIONBIO")
#pragma push_macro("INADDR_ANY")
#pragma push_macro("INADDR_LOOPBACK")
#pragma push_macro("INADDR_NONE")
#undef AF_INET
#undef AF_INET6
#undef IPPROTO_IPV6
#undef IPV6_V6ONLY
#undef SOMAXCONN
#undef SOL_SOCKET
#undef SO_SNDBUF
#undef SO_LINGER
#undef TCP_NODELAY
#undef FIONBIO
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_NONE

constexpr int AF_INET = 2;
constexpr int AF_INET6 = 10;
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPV6_V6ONLY = 26;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int SOMAXCONN = 4096;
constexpr int SOL_SOCKET = 1;
constexpr int SO_SNDBUF = 7;
constexpr int SO_LINGER = 13;
constexpr int TCP_NODELAY = 1;
constexpr long FIONBIO = 0x5421;
// How shutdown ends a connection's directions: SD_SEND sends the peer the
// end (FIN) after what the socket holds, and the socket still reads.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr std::uint32_t INADDR_ANY = 0x00000000;
constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001;
constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFF;

#pragma pop_macro("AF_INET")
#pragma pop_macro("AF_INET6")
#pragma pop_macro("IPPROTO_IPV6")
#pragma pop_macro("IPV6_V6ONLY")
#pragma pop_macro("SOMAXCONN")
#pragma pop_macro("SOL_SOCKET")
#pragma pop_macro("SO_SNDBUF")
#pragma pop_macro("SO_LINGER")
#pragma pop_macro("TCP_NODELAY")
#pragma pop_macro("FIONBIO")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_NONE")

// Network byte order is big-endian.
#if !defined(__BYTE_ORDER__) || (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ && __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__)
#error "the byte order of this target is unknown"
#endif
constexpr bool HostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr u_short (htons)(u_short host) {
    return HostIsLittleEndian ? __builtin_bswap16(host) : host;
}

constexpr std::uint32_t (htonl)(std::uint32_t host) {
    return HostIsLittleEndian ? __builtin_bswap32(host) : host;
}

constexpr u_short (ntohs)(u_short network) {
    return (htons)(network);
}

constexpr std::uint32_t (ntohl)(std::uint32_t network) {
    return (htonl)(network);
}

// A dotted IPv4 address, INADDR_NONE when the text is none; and the dotted
// text of an address, in storage of the calling thread that the next call
// overwrites.
std::uint32_t inet_addr(const char* text);
char* inet_ntoa(in_addr address);
// An address in its standard text, of the family given, into bytes: 1 when
// the text is one, 0 when it is not.
int inet_pton(int family, const char* text, void* bytes);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// Winsock's numbers for the errors of the sockets calls.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSCALLFAILURE = 10107;

// The number given for a system error that has no Winsock twin.
constexpr int UnmappedSocketError = WSASYSCALLFAILURE;

// Winsock's number for a system error number (errno).
int winsockError(int systemError);

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

int ioctlsocket(SOCKET s, long command, u_long* argument);
int closesocket(SOCKET s);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);

int gethostname(char* name, int nameLength);
// The result lives in storage of the calling thread that the next call
// overwrites, as Winsock's does.
hostent* gethostbyname(const char* name);

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
};

constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MORE_DATA = 234;

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
DWORD GetLastError();

}  // namespace quorvel
