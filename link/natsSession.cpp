#include "link/natsSession.h"

#include "link/clusterLink.h"
#include "link/linkLines.h"
#include "link/outbox.h"
#include "link/roomInbound.h"
#include "link/serverUrl.h"

#include <nats/nats.h>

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

ClusterLink& linkOf(void* closure) {
    return *static_cast<ClusterLink*>(closure);
}

std::string connectedServer(natsConnection* nc) {
    char url[600] = "";
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "?";
    return shownServer(url);
}

// These are called holding stateLock.
void markUp(NatsSession& session, natsConnection* nc) {
    session.server = connectedServer(nc);
    session.up = true;
    session.saidDown = false;
    session.saidFault = NATS_OK;
    if (session.everUp) {
        reportLinkBack(session.server);
    } else {
        session.everUp = true;
        reportLinkUp(session.server, session.roomName);
    }
}

void markDown(NatsSession& session) {
    if (!session.up || session.ending) return;
    session.up = false;
    session.saidDown = true;
    reportLinkDown(session.server);
}

void markFault(NatsSession& session, natsStatus status) {
    if (status == NATS_OK || status == session.saidFault || session.ending) return;
    session.saidFault = status;
    reportLinkError(natsStatus_GetText(status));
}

void markNoServerReached(NatsSession& session) {
    if (session.saidDown) return;
    session.saidDown = true;
    reportNoServerReached();
}

// A connection or a subscription whose handlers can come no more.
void letGo(NatsSession& session, int NatsSession::*live) {
    std::lock_guard<std::mutex> guard(session.stateLock);
    --(session.*live);
    session.handlersDone.notify_all();
}

// The link thread is woken to publish what it held meanwhile.
void onConnected(natsConnection* nc, void* closure) {
    ClusterLink& link = linkOf(closure);
    {
        std::lock_guard<std::mutex> guard(link.session.stateLock);
        markUp(link.session, nc);
    }
    wakeLinkThread(link.outbox);
}

void onDisconnected(natsConnection*, void* closure) {
    NatsSession& session = linkOf(closure).session;
    std::lock_guard<std::mutex> guard(session.stateLock);
    markDown(session);
}

// The client gives a connection up after faults retrying cannot mend, such
// as credentials the servers refuse; the link thread makes a new one. The
// last handler of every connection.
void onClosed(natsConnection* nc, void* closure) {
    ClusterLink& link = linkOf(closure);
    NatsSession& session = link.session;
    bool current = false;
    {
        std::lock_guard<std::mutex> guard(session.stateLock);
        current = nc == session.connection;
        if (current) {
            markDown(session);
            const char* ignored = nullptr;
            markFault(session, natsConnection_GetLastError(nc, &ignored));
        }
    }
    if (current) {
        session.closed = true;
        wakeLinkThread(link.outbox);
    }
    letGo(session, &NatsSession::liveConnections);
}

// The pieces a slow consumer loses show as a gap in their relay's
// sequence, and so in the next "texts missed" line.
void onError(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    NatsSession& session = linkOf(closure).session;
    std::lock_guard<std::mutex> guard(session.stateLock);
    if (status != NATS_SLOW_CONSUMER) {
        markFault(session, status);
        return;
    }
    Clock::time_point now = Clock::now();
    if (session.lastSlowLine != Clock::time_point{} && now - session.lastSlowLine < SlowLineSpacing) return;
    session.lastSlowLine = now;
    reportSlowConsumer();
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    ClusterLink& link = linkOf(closure);
    auto length = static_cast<std::size_t>(natsMsg_GetDataLength(message));
    takeRoomMessage(link.inbound, link.outbox, std::string_view(natsMsg_GetData(message), length));
    natsMsg_Destroy(message);
}

// After the subscription's last message handler has returned.
void onSubscriptionDone(void* closure) {
    letGo(linkOf(closure).session, &NatsSession::liveSubscriptions);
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

// Every handler is given the link.
bool configure(natsOptions* options, const SessionSettings& settings, ClusterLink& link) {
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
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, &link);
    if (s == NATS_OK) s = natsOptions_SetNoEcho(options, true);
    // Each piece leaves at once, on the link's thread: the client's own
    // flusher waits to gather more, about a millisecond per hop.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
    // The link holds what comes while it is down itself; the client holds
    // only what it took in the moment before it saw the connection go.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, HeldWhileDownLimit);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options, PingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, MaxPingsOut);
    if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, WriteDeadlineMs);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, onDisconnected, &link);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, onConnected, &link);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, onClosed, &link);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, onError, &link);
    return s == NATS_OK;
}

// Called holding stateLock: the connected handler, on another thread, waits
// until the outcome of the first attempt has its line. A connection the
// client made (connected or retrying) has its closed handler to come.
natsStatus connect(ClusterLink& link) {
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s != NATS_OK) return s;
    natsConnection* made = nullptr;
    s = configure(options, link.settings, link) ? natsConnection_Connect(&made, options) : NATS_ERR;
    natsOptions_Destroy(options);
    link.session.connection = made;
    if (made != nullptr) ++link.session.liveConnections;
    return s;
}

// Its messages go to the link's inbound; when it is done, after its last
// message handler, the session is told.
natsStatus subscribe(ClusterLink& link) {
    NatsSession& session = link.session;
    natsStatus s = natsConnection_Subscribe(&session.subscription, session.connection.load(),
                                            link.settings.subject.c_str(), onMessage, &link);
    if (s != NATS_OK) return s;
    {
        std::lock_guard<std::mutex> guard(session.stateLock);
        ++session.liveSubscriptions;
    }
    s = natsSubscription_SetOnCompleteCB(session.subscription, onSubscriptionDone, &link);
    if (s != NATS_OK) letGo(session, &NatsSession::liveSubscriptions);
    return s;
}

}  // namespace

// The NATS client itself is one per process, and so is its start-up
// (nats_Open): its threads carry the handlers of every link's connection.
// Started here, on the thread that starts the links, so that their threads
// never race to start it; never closed, as a link may be made at any time.
void startNatsClient() {
    nats_Open(-1);
}

bool openSession(ClusterLink& link) {
    NatsSession& session = link.session;
    session.closed = false;
    {
        std::lock_guard<std::mutex> guard(session.stateLock);
        session.roomName = link.settings.room;
        natsStatus s = connect(link);
        if (s == NATS_OK) {
            markUp(session, session.connection);
        } else if (s == NATS_NOT_YET_CONNECTED) {
            markNoServerReached(session);
        } else {
            markNoServerReached(session);
            markFault(session, s);
            session.closed = true;
            return false;
        }
    }
    natsStatus s = subscribe(link);
    if (s != NATS_OK) {
        {
            std::lock_guard<std::mutex> guard(session.stateLock);
            markFault(session, s);
        }
        closeSession(session);
        session.closed = true;
        return false;
    }
    return true;
}

// While the client reconnects it would hold what it is given and send it
// the moment it is back, before the other relays that lost the same server
// have subscribed again on it: the link holds that itself.
Publishing publishToRoom(NatsSession& session, const std::string& subject, std::string_view message) {
    natsConnection* nc = session.connection;
    if (nc == nullptr || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return Publishing::NotNow;
    if (natsConnection_Publish(nc, subject.c_str(), message.data(), static_cast<int>(message.size())) == NATS_OK) {
        return Publishing::Sent;
    }
    return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED ? Publishing::Failed : Publishing::NotNow;
}

// The client takes the server's INFO, and so its ID, before it says it is
// connected again, on its own thread, and the handler that says so comes
// later: only this tells the link at once that it is on a new server.
bool connectedServerId(NatsSession& session, std::string& id) {
    natsConnection* nc = session.connection;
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

bool sessionClosed(const NatsSession& session) {
    return session.closed;
}

void closeSession(NatsSession& session) {
    natsConnection* nc = session.connection.exchange(nullptr);
    natsSubscription_Destroy(session.subscription);
    session.subscription = nullptr;
    natsConnection_Destroy(nc);
    std::lock_guard<std::mutex> guard(session.stateLock);
    session.up = false;
}

// The closed handler is the last of a connection's (the client runs them in
// the order they came), and the subscription's done handler comes after its
// last message handler.
void endSession(NatsSession& session) {
    {
        std::lock_guard<std::mutex> guard(session.stateLock);
        session.ending = true;
    }
    natsConnection* nc = session.connection;
    if (nc != nullptr) natsConnection_Close(nc);
    {
        std::unique_lock<std::mutex> guard(session.stateLock);
        session.handlersDone.wait(guard, [&] { return session.liveConnections == 0 && session.liveSubscriptions == 0; });
    }
    closeSession(session);
}

}  // namespace quorvel
