// Quorvel: a chat relay. Every text one client sends goes, unchanged, to every
// other connected client; the console shows the operator what happens.

#include "console/addressText.h"
#include "console/reportLine.h"
#include "console/textLine.h"
#include "link/clusterLink.h"
#include "platform/process.h"
#include "relay/relayLoop.h"
#include "server/acceptLoop.h"
#include "server/options.h"
#include "server/startUp.h"
#include "server/stopping.h"
#include "server/version.h"
#include "metrics/metricsServer.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// How long an exit waits for the console to take the last lines.
constexpr std::chrono::seconds LastLinesPatience{5};

// "Metrics: http://127.0.0.1:9100/metrics" once they are served, or why
// not; false only when that ends the server (--exit-on-error).
bool startMetrics(quorvel::MetricsServer& metrics, bool exitOnError) {
    std::string whyNot;
    if (!quorvel::listenForMetrics(metrics, whyNot)) {
        quorvel::writeReportLine({"Metrics not served: ", whyNot});
        return !exitOnError;
    }
    if (!quorvel::serveMetrics(metrics)) {
        quorvel::writeReportLine({"Metrics not served: no thread for them"});
        return !exitOnError;
    }
    std::string host = quorvel::addressText(metrics.address);
    if (metrics.address.family == quorvel::AddressFamily::IPv6) host = "[" + host + "]";
    quorvel::writeReportLine({"Metrics: http://", host, ":", std::to_string(metrics.address.port), "/metrics"});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // First, so that help and errors too reach the console as report lines do.
    quorvel::prepareProcess();
    quorvel::CommandLine commandLine = quorvel::parseCommandLine(argc, argv);
    if (!commandLine.run) return commandLine.exitStatus;
    quorvel::Options& options = commandLine.options;
    // Before the first line, so that every line has its form from the start.
    quorvel::stampReportLines(options.timestamps);
    quorvel::tagTextLines(options.tagTexts);
    quorvel::showPeerPorts(options.showPorts);
    // Before the first thread is made: the relay thread alone takes SIGHUP
    // (on Linux; Windows looks at the files instead), and the thread that
    // stops the server the requests to stop.
    const bool tls = options.tlsCredentials.loaded();
    if (tls) quorvel::holdReloadSignal();
    quorvel::holdStopRequests();
    // Lines go out through the console's own thread, so that a console that
    // takes nothing holds up neither the relay nor the accept loop; without
    // that thread they are written as they are made.
    quorvel::startConsoleWriter();
    // The server's parts, made here and handed to the two threads; they live
    // as long as the process, since the accept loop never returns.
    quorvel::Listener listener;
    const bool listening = quorvel::runStartUp(listener, options);
    if (!listening) quorvel::writeNote(quorvel::whyNotListening(listener, options.exitOnError));
    if (!listening && options.exitOnError) {
        quorvel::drainConsole(LastLinesPatience);
        return quorvel::ExitStartUpFailed;
    }
    // Browsers (--websocket): a listening socket of their own.
    quorvel::Listener webListener;
    const bool browsers = options.webSocketPort != 0;
    if (browsers && !quorvel::startWebSocketListener(webListener, listener, options)) {
        quorvel::writeNote(quorvel::whyNotListening(webListener, options.exitOnError));
        if (options.exitOnError) {
            quorvel::drainConsole(LastLinesPatience);
            return quorvel::ExitStartUpFailed;
        }
    }
    const std::string browsersLine = browsers ? quorvel::browsersLine(webListener, options) : std::string();
    quorvel::ClientCounts counts;
    counts.limits = {options.maxClients, options.maxPerAddress};
    // After start-up: its watch's wake channel needs the sockets library.
    quorvel::RelayLoop relay;
    relay.counts = &counts;
    relay.counters.startedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    relay.crowdNote = quorvel::crowdNoteFor(options);
    // Beside the relay loop, whose room it joins with --cluster; unused without.
    quorvel::ClusterLink link;
    if (!quorvel::startSendThreads(relay, options.sendThreads)) {
        quorvel::writeReportLine({"Send threads could not start: no thread for them"});
        quorvel::drainConsole(LastLinesPatience);
        return quorvel::ExitStartUpFailed;
    }
    // Before the relay thread, whose passes the link is then a member of.
    // Without --cluster no link is made: no thread, no connection, no line.
    if (!options.cluster.urls.empty()) {
        std::string whyNot;
        quorvel::joinRoomLink(relay);
        if (!quorvel::startClusterLink(link, options.cluster, relay.roomLink, whyNot)) {
            // The room was asked for: a relay that would serve only its own
            // clients is not what the operator started.
            quorvel::writeReportLine({"Cluster link could not start: ", whyNot});
            quorvel::drainConsole(LastLinesPatience);
            return quorvel::ExitStartUpFailed;
        }
    }
    // TLS: the relay thread makes the sessions and reloads the credentials,
    // so they are in place before it starts.
    relay.tls.credentials = std::move(options.tlsCredentials);
    relay.tls.certificateFile = options.tlsCertificateFile;
    relay.tls.keyFile = options.tlsKeyFile;
    std::thread relayThread;
    try {
        relayThread = std::thread([&relay, tls] {
            const std::vector<std::string> files{relay.tls.certificateFile, relay.tls.keyFile};
            if (tls && !quorvel::askOnReload(relay.tls.reloadAsked, relay.watch, files)) {
                // It serves on with the certificate it has.
                quorvel::writeReportLine({"TLS certificate changes not watched: no thread for it"});
            }
            quorvel::relayLoop(relay);
        });
    } catch (const std::system_error&) {
        // Without a relay thread the server would accept clients it cannot serve.
        quorvel::writeReportLine({"Relay could not start: no thread for it"});
        quorvel::stopClusterLink(link);
        quorvel::drainConsole(LastLinesPatience);
        return quorvel::ExitStartUpFailed;
    }
    // The operator's view (--metrics), served by a thread of its own.
    quorvel::MetricsServer metrics{options.metricsAddress, {},
                                   {relay, options.cluster.urls.empty() ? nullptr : &link, quorvel::VersionNumber}};
    if (options.metricsGiven && !startMetrics(metrics, options.exitOnError)) {
        quorvel::drainConsole(LastLinesPatience);
        return quorvel::ExitStartUpFailed;
    }
    // Without a thread for it, a request to stop ends the process at once,
    // as it always did.
    if (!quorvel::stopWhenAsked(relay)) quorvel::releaseStopRequests();
    // The browsers' port has an accept loop of its own, with the same limits
    // and access lists.
    const quorvel::BrowserPolicy browserPolicy{options.webSocketOrigins};
    quorvel::Acceptor webAcceptor{webListener, relay, counts, options.keepAliveSeconds, options.access,
                                  tls ? quorvel::ConnectionKind::TlsWebSocket : quorvel::ConnectionKind::WebSocket,
                                  options.maxHandshakes, &browserPolicy, browsersLine};
    if (browsers) {
        try {
            std::thread([&webAcceptor] { quorvel::acceptLoop(webAcceptor); }).detach();
        } catch (const std::system_error&) {
            quorvel::writeReportLine({"Browsers could not be served: no thread for them"});
            quorvel::drainConsole(LastLinesPatience);
            return quorvel::ExitStartUpFailed;
        }
    }
    quorvel::Acceptor acceptor{listener, relay, counts, options.keepAliveSeconds, std::move(options.access),
                               tls ? quorvel::ConnectionKind::Tls : quorvel::ConnectionKind::Plain,
                               options.maxHandshakes};
    quorvel::acceptLoop(acceptor);
}
