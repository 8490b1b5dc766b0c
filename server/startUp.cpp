#include "server/startUp.h"

#include "console/reportLine.h"
#include "platform/utf8.h"

#include <cstring>

namespace quorvel {

namespace {

// Where the host's addresses cannot give a second one. Never all interfaces:
// the server listens on one address only.
const char* const FallbackAddress = "127.0.0.1";

// The host's second IPv4 address, or its only one; nullptr when there is none.
const in_addr* chosenAddress(const hostent* host) {
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr) {
        return nullptr;
    }
    if (host->h_addr_list[0] == nullptr) return nullptr;
    const char* chosen = host->h_addr_list[1] != nullptr ? host->h_addr_list[1] : host->h_addr_list[0];
    return reinterpret_cast<const in_addr*>(chosen);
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

std::string getLocalAddress() {
    char hostName[256] = {};
    if (gethostname(hostName, static_cast<int>(sizeof hostName)) == SOCKET_ERROR) {
        writeErrorLine("Quering local hostname failed with error: ", WSAGetLastError());
        hostName[0] = '\0';
    }
    const in_addr* chosen = hostName[0] != '\0' ? chosenAddress(gethostbyname(hostName)) : nullptr;
    if (chosen == nullptr) return FallbackAddress;
    in_addr address;
    std::memcpy(&address, chosen, sizeof address);
    return inet_ntoa(address);
}

void createListenSocket(Listener& listener) {
    listener.listenSocket = OwnedSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener.listenSocket.valid()) {
        writeErrorLine("Socket failed with error: ", WSAGetLastError());
        WSACleanup();
        listener.failed = true;
    }
}

void bindListenSocket(Listener& listener) {
    const sockaddr_in& address = listener.serverAddress;
    int result = bind(listener.listenSocket.handle, reinterpret_cast<const sockaddr*>(&address),
                      static_cast<int>(sizeof address));
    if (result == SOCKET_ERROR) {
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
    const std::string localAddressText = options.bindGiven ? inet_ntoa(options.bindAddress) : getLocalAddress();
    writeReportLine({"Server (local) IP: ", localAddressText, " Port: ", std::to_string(options.port)});
    writeReportLine({"Also DNS: ", dnsDomain()});
    sockaddr_in& serverAddress = listener.serverAddress;
    serverAddress = sockaddr_in{};
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_addr.s_addr = inet_addr(localAddressText.c_str());
    serverAddress.sin_port = htons(options.port);
    createListenSocket(listener);
    bindListenSocket(listener);
    startListening(listener);
    if (listener.failed && options.exitOnError) return false;
    writeReportLine({"Listening for connections..."});
    return !listener.failed;
}

}  // namespace quorvel
