#include "server/startUp.h"

#include "console/addressText.h"
#include "console/reportLine.h"
#include "platform/process.h"
#include "platform/utf8.h"

#include <cstring>
#include <string_view>
#include <utility>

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

// A step of the listening socket's failed: its line, and the first failure
// is kept as the cause.
void stepFailed(Listener& listener, std::string_view line) {
    const int error = WSAGetLastError();
    writeErrorLine(line, error);
    if (!listener.failed) listener.firstError = error;
    listener.failed = true;
}

std::string placeText(const Endpoint& address) {
    return addressText(address) + " port " + std::to_string(address.port);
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
        stepFailed(listener, "Socket failed with error: ");
        WSACleanup();
        listener.libraryStopped = true;
    }
}

void bindListenSocket(Listener& listener) {
    if (bindSocket(listener.listenSocket.handle, listener.serverAddress) == SOCKET_ERROR) {
        stepFailed(listener, "Bind failed with error: ");
    } else {
        listener.bound = true;
    }
}

void startListening(Listener& listener) {
    if (listen(listener.listenSocket.handle, SOMAXCONN) == SOCKET_ERROR) {
        stepFailed(listener, "Listen failed with error: ");
    }
}

bool runStartUp(Listener& listener, const Options& options) {
    listener.failed = false;
    listener.firstError = 0;
    listener.bound = false;
    listener.libraryStopped = false;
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

std::string whyNotListening(const Listener& listener, bool exitOnError) {
    const int error = listener.firstError;
    const std::string place = placeText(listener.serverAddress);
    std::string cause;
    std::string more;
    switch (error) {
    case WSAEADDRINUSE: cause = place + " is in use by another program"; break;
    case WSAEACCES:
        cause = "no right to " + place;
        more = std::string(": ") + PlatformNoRightToPort;
        break;
    case WSAEADDRNOTAVAIL: cause = addressText(listener.serverAddress) + " is not an address of this machine"; break;
    default: cause = "cannot listen on " + place; break;
    }
    const std::string said = "quorvel: " + cause + " (" + std::to_string(error) + ")" + more;
    if (exitOnError) return said + "; --exit-on-error ends the server";
    return said + "; trying again every " + std::to_string(ListenRetryInterval.count()) +
           " s; --exit-on-error ends instead";
}

bool listenAgain(Listener& listener) {
    // A bound socket needs only to listen: a fresh one could not take its port.
    if (listener.bound) {
        if (listen(listener.listenSocket.handle, SOMAXCONN) == SOCKET_ERROR) return false;
        listener.failed = false;
        return true;
    }
    if (listener.libraryStopped) {
        WSADATA winsockData;
        if (WSAStartup(WinsockVersion, &winsockData) != 0) return false;
        listener.libraryStopped = false;
    }
    OwnedSocket fresh(openStreamSocket(listener.serverAddress.family));
    if (!fresh.valid() || bindSocket(fresh.handle, listener.serverAddress) == SOCKET_ERROR ||
        listen(fresh.handle, SOMAXCONN) == SOCKET_ERROR) {
        return false;
    }
    listener.listenSocket = std::move(fresh);
    listener.bound = true;
    listener.failed = false;
    return true;
}

std::string browsersLine(const Listener& web, const Options& options) {
    // The page's address as a browser takes it: an IPv6 address in brackets.
    const Endpoint& address = web.serverAddress;
    std::string host = addressText(address);
    if (address.family == AddressFamily::IPv6) host = "[" + host + "]";
    const char* scheme = options.tlsCredentials.loaded() ? "https://" : "http://";
    return std::string("Browsers: ") + scheme + host + ":" + std::to_string(address.port) + "/";
}

bool startWebSocketListener(Listener& web, const Listener& relay, const Options& options) {
    web.failed = false;
    web.firstError = 0;
    web.serverAddress = relay.serverAddress;
    web.serverAddress.port = options.webSocketPort;
    // Its own socket: a failure here leaves the sockets library to the relay's.
    web.listenSocket = OwnedSocket(openStreamSocket(web.serverAddress.family));
    if (!web.listenSocket.valid()) stepFailed(web, "Socket failed with error: ");
    bindListenSocket(web);
    startListening(web);
    if (!web.failed) writeReportLine({browsersLine(web, options)});
    return !web.failed;
}

}  // namespace quorvel
