#include "link/natsSession.h"

#include "link/linkLines.h"
#include "link/outbox.h"
#include "link/roomInbound.h"
#include "link/serverUrl.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// How soon the client notices a server that has gone silent (a partition):
// a PING every PingInterval, and the connection is stale after MaxPingsOut
// of them go unanswered, so within about three seconds.
constexpr std::int64_t PingIntervalMs = 1000;
constexpr int MaxPingsOut = 2;
// A connect to a server that does not answer is given up after this.
constexpr std::int64_t ConnectTimeoutMs = 1000;
// A write the socket does not take within this fails, so that a stalled
// socket never holds the client's lock (and the link thread) for long.
constexpr std::int64_t WriteDeadlineMs = 2000;
// A slow consumer, which comes in runs, gets a line at most this often.
constexpr std::chrono::seconds SlowLineSpacing{1};

// One NATS connection per process, as one link: the NATS client's handlers
// reach what follows from threads of their own, which may outlive main.
//
// Set and let go by the link thread; the closed handler compares with it, so
// that a connection let go does not close the one made after it.
std::atomic<natsConnection*> connection{nullptr};
natsSubscription* subscription = nullptr;  // link thread only
std::atomic<bool> closed{false};

// What the lines say about the connection, kept by the client's threads and
// the link thread alike.
std::mutex stateLock;
bool up = false;
bool everUp = false;
// Since the link was last up: whether a line said it is down, and the last
// fault a line named, so that an outage or a fault that lasts is one line.
bool saidDown = false;
natsStatus saidFault = NATS_OK;
std::string server;  // the one connected to last, as HOST:PORT
std::string roomName;
Clock::time_point lastSlowLine{};

std::string connectedServer(natsConnection* nc) {
    char url[600] = "";
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "?";
    return shownServer(url);
}

// These are called holding stateLock.
void markUp(natsConnection* nc) {
    server = connectedServer(nc);
    up = true;
    saidDown = false;
    saidFault = NATS_OK;
    if (everUp) {
        reportLinkBack(server);
    } else {
        everUp = true;
        reportLinkUp(server, roomName);
    }
}

void markFault(natsStatus status) {
    if (status == NATS_OK || status == saidFault) return;
    saidFault = status;
    reportLinkError(natsStatus_GetText(status));
}

void markNoServerReached() {
    if (saidDown) return;
    saidDown = true;
    reportNoServerReached();
}

// The link thread is woken to publish what it held meanwhile.
void onConnected(natsConnection* nc, void*) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        markUp(nc);
    }
    wakeLinkThread();
}

void onDisconnected(natsConnection*, void*) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (!up) return;
    up = false;
    saidDown = true;
    reportLinkDown(server);
}

// The client gives a connection up after faults retrying cannot mend, such
// as credentials the servers refuse; the link thread makes a new one.
void onClosed(natsConnection* nc, void* closure) {
    if (nc != connection) return;
    onDisconnected(nc, closure);
    const char* ignored = nullptr;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        markFault(natsConnection_GetLastError(nc, &ignored));
    }
    closed = true;
    wakeLinkThread();
}

// The pieces a slow consumer loses show as a gap in their relay's
// sequence, and so in the next "texts missed" line.
void onError(natsConnection*, natsSubscription*, natsStatus status, void*) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (status != NATS_SLOW_CONSUMER) {
        markFault(status);
        return;
    }
    Clock::time_point now = Clock::now();
    if (lastSlowLine != Clock::time_point{} && now - lastSlowLine < SlowLineSpacing) return;
    lastSlowLine = now;
    reportSlowConsumer();
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto length = static_cast<std::size_t>(natsMsg_GetDataLength(message));
    takeRoomMessage(*static_cast<RoomInbound*>(closure), std::string_view(natsMsg_GetData(message), length));
    natsMsg_Destroy(message);
}

// An address, not a name: OpenSSL's name check would hold it against the
// certificate's DNS names only.
bool isAddress(const std::string& host) {
    return host.front() == '[' || host.find_first_not_of("0123456789.") == std::string::npos;
}

// tls:// servers: the NATS client's own TLS, the certificate checked against
// the CA file or the system's CAs, and its name against the URLs' host when
// they name one host by name (the client takes one name for all).
natsStatus configureTls(natsOptions* options, const SessionSettings& settings) {
    std::vector<ServerUrl> parsed(settings.urls.size());
    bool tls = false;
    bool oneHost = true;
    for (std::size_t i = 0; i < settings.urls.size(); ++i) {
        parseServerUrl(settings.urls[i], parsed[i]);
        tls = tls || parsed[i].tls;
        oneHost = oneHost && parsed[i].host == parsed[0].host;
    }
    if (!tls) return NATS_OK;
    natsStatus s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK && !settings.caCertificates.empty()) {
        s = natsOptions_SetCATrustedCertificates(options, settings.caCertificates.c_str());
    }
    if (s == NATS_OK && oneHost && !isAddress(parsed[0].host)) {
        s = natsOptions_SetExpectedHostname(options, parsed[0].host.c_str());
    }
    return s;
}

natsStatus configureCredentials(natsOptions* options, const ClusterCredentials& credentials) {
    switch (credentials.form) {
        case ClusterCredentials::Form::UserPassword:
            return natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str());
        case ClusterCredentials::Form::Token:
            return natsOptions_SetToken(options, credentials.token.c_str());
        case ClusterCredentials::Form::NatsCredsFile:
            return natsOptions_SetUserCredentialsFromFiles(options, credentials.credsFile.c_str(), nullptr);
        case ClusterCredentials::Form::None:
            break;
    }
    return NATS_OK;
}

bool configure(natsOptions* options, const SessionSettings& settings) {
    std::vector<const char*> servers;
    for (const std::string& url : settings.urls) servers.push_back(url.c_str());
    natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = configureTls(options, settings);
    if (s == NATS_OK) s = configureCredentials(options, settings.credentials);
    // The operator's list is the list: a server may advertise addresses of
    // its cluster that this host cannot or must not reach.
    if (s == NATS_OK) s = natsOptions_SetIgnoreDiscoveredServers(options, true);
    if (s == NATS_OK) s = natsOptions_SetName(options, "quorvel");
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, ReconnectWaitMs);
    if (s == NATS_OK) s = natsOptions_SetReconnectJitter(options, ReconnectJitterMs, ReconnectJitterMs);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, ConnectTimeoutMs);
    // A room unreachable at start is the same as one lost later.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetNoEcho(options, true);
    // Each piece leaves at once, on the link's thread: the client's own
    // flusher waits to gather more, about a millisecond per hop (measured:
    // 1.16 ms added at p50 across two relays, 0.24 ms with this).
    if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
    // The link holds what comes while it is down itself; the client holds
    // only what it took in the moment before it saw the connection go.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, HeldWhileDownLimit);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options, PingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, MaxPingsOut);
    if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, WriteDeadlineMs);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, onDisconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, onConnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, onClosed, nullptr);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, onError, nullptr);
    return s == NATS_OK;
}

// Called holding stateLock: the connected handler, on another thread, waits
// until the outcome of the first attempt has its line.
natsStatus connect(const SessionSettings& settings) {
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s != NATS_OK) return s;
    natsConnection* made = nullptr;
    s = configure(options, settings) ? natsConnection_Connect(&made, options) : NATS_ERR;
    natsOptions_Destroy(options);
    connection = made;
    return s;
}

}  // namespace

bool openSession(const SessionSettings& settings, RoomInbound& inbound) {
    closed = false;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        roomName = settings.room;
        natsStatus s = connect(settings);
        if (s == NATS_OK) {
            markUp(connection);
        } else if (s == NATS_NOT_YET_CONNECTED) {
            markNoServerReached();
        } else {
            markNoServerReached();
            markFault(s);
            closed = true;
            return false;
        }
    }
    natsStatus s =
        natsConnection_Subscribe(&subscription, connection.load(), settings.subject.c_str(), onMessage, &inbound);
    if (s != NATS_OK) {
        {
            std::lock_guard<std::mutex> guard(stateLock);
            markFault(s);
        }
        closeSession();
        closed = true;
        return false;
    }
    return true;
}

// While the client reconnects it would hold what it is given and send it
// the moment it is back, before the other relays that lost the same server
// have subscribed again on it: the link holds that itself.
Publishing publishToRoom(const std::string& subject, std::string_view message) {
    natsConnection* nc = connection;
    if (nc == nullptr || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return Publishing::NotNow;
    if (natsConnection_Publish(nc, subject.c_str(), message.data(), static_cast<int>(message.size())) == NATS_OK) {
        return Publishing::Sent;
    }
    return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED ? Publishing::Failed : Publishing::NotNow;
}

// The client takes the server's INFO, and so its ID, before it says it is
// connected again, on its own thread, and the handler that says so comes
// later: only this tells the link at once that it is on a new server.
bool connectedServerId(std::string& id) {
    natsConnection* nc = connection;
    if (nc == nullptr || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return false;
    char text[128] = "";
    if (natsConnection_GetConnectedServerId(nc, text, sizeof text) != NATS_OK || text[0] == '\0') return false;
    id.assign(text);
    return true;
}

bool checkCaCertificates(const std::string& certificates, std::string& why) {
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        why = "cannot be checked";
        return false;
    }
    bool taken = natsOptions_SetCATrustedCertificates(options, certificates.c_str()) == NATS_OK;
    natsOptions_Destroy(options);
    if (!taken) why = "holds no CA certificate the NATS client takes";
    return taken;
}

bool sessionClosed() {
    return closed;
}

void closeSession() {
    natsConnection* nc = connection.exchange(nullptr);
    natsSubscription_Destroy(subscription);
    subscription = nullptr;
    natsConnection_Destroy(nc);
    std::lock_guard<std::mutex> guard(stateLock);
    up = false;
}

}  // namespace quorvel
