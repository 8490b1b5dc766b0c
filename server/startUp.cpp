#include "server/startUp.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/utf8.h"

#include <cstring>

namespace quorvel {

namespace {

// Where the host's addresses cannot give a second one. Never all interfaces:
// the server listens on one address only.
constexpr unsigned char FallbackAddress[4] = {127, 0, 0, 1};

// The host's second IPv4 address, or its only one, as its four bytes in
// network order; nullptr when there is none.
const char* chosenAddress(const hostent* host) {
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr) {
        return nullptr;
    }
    if (host->h_addr_list[0] == nullptr) return nullptr;
    return host->h_addr_list[1] != nullptr ? host->h_addr_list[1] : host->h_addr_list[0];
}

std::string dnsDomain() {
    WCHAR domain[260] = {};
    DWORD size = 260;
    if (!GetComputerNameExW(ComputerNameDnsDomain, domain, &size)) return {};
    return utf8FromUtf16(domain);
}

}  // namespace

void startWinsock() {
    // Winsock fills in what it is; nothing here needs to know.
    WSADATA winsockData;
    int result = WSAStartup(WinsockVersion, &winsockData);
    if (result != 0) writeErrorLine("WSAStartup failed with error: ", result);
}

Endpoint getLocalAddress() {
    char hostName[256] = {};
    if (gethostname(hostName, static_cast<int>(sizeof hostName)) == SOCKET_ERROR) {
        writeErrorLine("Quering local hostname failed with error: ", WSAGetLastError());
        hostName[0] = '\0';
    }
    const char* chosen = hostName[0] != '\0' ? chosenAddress(gethostbyname(hostName)) : nullptr;
    if (chosen == nullptr) return ipv4Endpoint(FallbackAddress, 0);
    unsigned char bytes[4];
    std::memcpy(bytes, chosen, sizeof bytes);
    return ipv4Endpoint(bytes, 0);
}

void createListenSocket(Listener& listener) {
    listener.listenSocket = OwnedSocket(openStreamSocket(listener.serverAddress.family));
    if (!listener.listenSocket.valid()) {
        writeErrorLine("Socket failed with error: ", WSAGetLastError());
        WSACleanup();
        listener.failed = true;
    }
}

void bindListenSocket(Listener& listener) {
    if (bindSocket(listener.listenSocket.handle, listener.serverAddress) == SOCKET_ERROR) {
        writeErrorLine("Bind failed with error: ", WSAGetLastError());
        listener.failed = true;
    }
}

void startListening(Listener& listener) {
    if (listen(listener.listenSocket.handle, SOMAXCONN) == SOCKET_ERROR) {
        writeErrorLine("Listen failed with error: ", WSAGetLastError());
        listener.failed = true;
    }
}

bool runStartUp(Listener& listener, const Options& options) {
    listener.failed = false;
    writeReportLine({"Quorvel 1.0, C++ server, Window x86, by Tovanek"});
    startWinsock();
    // An address the operator chose needs nothing from the host's name.
    Endpoint& serverAddress = listener.serverAddress;
    serverAddress = options.bindGiven ? options.bindAddress : getLocalAddress();
    serverAddress.port = options.port;
    writeReportLine({"Server (local) IP: ", addressText(serverAddress), " Port: ", std::to_string(options.port)});
    writeReportLine({"Also DNS: ", dnsDomain()});
    createListenSocket(listener);
    bindListenSocket(listener);
    startListening(listener);
    if (listener.failed && options.exitOnError) return false;
    writeReportLine({"Listening for connections..."});
    return !listener.failed;
}

// The page's address as a browser takes it: an IPv6 address in brackets.
std::string pageAddress(const Endpoint& address, bool secure) {
    std::string host = addressText(address);
    if (address.family == AddressFamily::IPv6) host = "[" + host + "]";
    return std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(address.port) + "/";
}

bool startWebSocketListener(Listener& web, const Listener& relay, const Options& options) {
    web.failed = false;
    web.serverAddress = relay.serverAddress;
    web.serverAddress.port = options.webSocketPort;
    // Its own socket: a failure here leaves the sockets library to the relay's.
    web.listenSocket = OwnedSocket(openStreamSocket(web.serverAddress.family));
    if (!web.listenSocket.valid()) {
        writeErrorLine("Socket failed with error: ", WSAGetLastError());
        web.failed = true;
    }
    bindListenSocket(web);
    startListening(web);
    if (!web.failed) writeReportLine({"Browsers: ", pageAddress(web.serverAddress, options.tlsCredentials.loaded())});
    return !web.failed;
}

}  // namespace quorvel
