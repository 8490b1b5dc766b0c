#include "metrics/exposition.h"

#include "console/reportLine.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {
namespace {

struct Labelled {
    const char* label;
    std::uint64_t value;
};

void describe(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const std::string& name, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.9g", value);
    out += name;
    out += ' ';
    out += number;
    out += '\n';
}

void sample(std::string& out, const std::string& name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void one(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
    describe(out, name, type, help);
    sample(out, name, value);
}

// One figure in parts, each with the label's value.
template <std::size_t N>
void labelled(std::string& out, const char* name, const char* type, const char* help, const char* key,
              const Labelled (&parts)[N]) {
    describe(out, name, type, help);
    for (const Labelled& part : parts) {
        sample(out, std::string(name) + "{" + key + "=\"" + part.label + "\"}", part.value);
    }
}

std::uint64_t read(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

std::uint64_t members(const RelayCounters& counters, MemberKind kind) {
    std::int64_t count = counters.members[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

void passes(std::string& out, const RelayCounters& counters) {
    const char* name = "quorvel_pass_duration_seconds";
    describe(out, name, "histogram", "How long the relay's passes took, each pass once.");
    std::uint64_t within = 0;
    for (std::size_t i = 0; i < PassSecondsBuckets.size(); ++i) {
        within += read(counters.passesWithin[i]);
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", PassSecondsBuckets[i]);
        sample(out, std::string(name) + "_bucket{le=\"" + bound + "\"}", within);
    }
    const std::uint64_t count = read(counters.passes);
    sample(out, std::string(name) + "_bucket{le=\"+Inf\"}", std::max(count, within));
    sample(out, std::string(name) + "_sum", static_cast<double>(read(counters.passMicroseconds)) / 1e6);
    sample(out, std::string(name) + "_count", std::max(count, within));
}

void room(std::string& out, RelayLoop& relay) {
    const RelayCounters& c = relay.counters;
    labelled(out, "quorvel_clients", "gauge", "Members of the room now, by how they are connected.", "kind",
             {{"plain", members(c, MemberKind::Plain)},
              {"tls", members(c, MemberKind::Tls)},
              {"websocket", members(c, MemberKind::WebSocket)},
              {"websocket_tls", members(c, MemberKind::TlsWebSocket)}});
    one(out, "quorvel_readers_behind", "gauge", "Readers whose backlogs hold texts their sockets have not taken.",
        relay.backlogBudget.behind.load());
    one(out, "quorvel_backlog_bytes", "gauge", "Storage the readers' backlogs hold.", relay.backlogBudget.held.load());
    one(out, "quorvel_backlog_budget_bytes", "gauge", "The most all backlogs together may hold.", TotalBacklogLimit);
    one(out, "quorvel_handshakes_under_way", "gauge", "TLS and WebSocket handshakes not yet done.",
        static_cast<std::uint64_t>(std::max(0, relay.tls.underWay.load())));
    one(out, "quorvel_send_threads", "gauge", "Threads that share the sends of big passes (--send-threads).",
        static_cast<std::uint64_t>(crewSize(relay.crew)));
}

void traffic(std::string& out, RelayLoop& relay) {
    RelayCounters& c = relay.counters;
    one(out, "quorvel_connections_accepted_total", "counter", "Connections accepted, refused ones too.",
        read(c.accepted));
    labelled(out, "quorvel_disconnects_total", "counter", "Members that left, by why.", "cause",
             {{"orderly", read(departures(c, Departure::Orderly))},
              {"reset", read(departures(c, Departure::Reset))},
              {"vanished", read(departures(c, Departure::Vanished))},
              {"handshake_deadline", read(departures(c, Departure::HandshakeDeadline))}});
    labelled(out, "quorvel_refusals_total", "counter", "Connections that never became members, by why.", "cause",
             {{"too_many_clients", read(refusals(c, Refusal::TooManyClients))},
              {"too_many_from_address", read(refusals(c, Refusal::TooManyFromAddress))},
              {"not_allowed", read(refusals(c, Refusal::NotAllowed))},
              {"too_many_handshakes", read(refusals(c, Refusal::TooManyHandshakes))},
              {"handshake_failed", read(refusals(c, Refusal::HandshakeFailed))}});
    one(out, "quorvel_texts_received_total", "counter", "Texts (pieces of at most 512 bytes) the relay received.",
        read(c.textsReceived));
    one(out, "quorvel_received_bytes_total", "counter", "Bytes of the texts received.", read(c.bytesReceived));
    one(out, "quorvel_deliveries_total", "counter", "Texts offered or queued to a reader, one per reader.",
        read(c.deliveries));
    one(out, "quorvel_sent_bytes_total", "counter", "Bytes the readers' connections took.", read(c.bytesSent));
    one(out, "quorvel_texts_dropped_total", "counter",
        "Texts dropped for readers behind: not queued for want of room, or a pass's shed.", read(c.textsShed));
    one(out, "quorvel_console_lines_dropped_total", "counter", "Console lines dropped by a console that took nothing.",
        linesDroppedInAll());
    passes(out, c);
}

void cluster(std::string& out, ClusterLink& link) {
    const LinkReading reading = readLink(link);
    one(out, "quorvel_cluster_link_up", "gauge", "Whether the link to the room's other relays is connected.",
        reading.connected ? 1 : 0);
    one(out, "quorvel_cluster_texts_held", "gauge", "This relay's texts the link holds until it can publish them.",
        reading.held);
    one(out, "quorvel_cluster_texts_dropped_total", "counter", "This relay's texts that never went out to the room.",
        reading.totals.dropped);
    one(out, "quorvel_cluster_texts_missed_total", "counter", "Other relays' texts that never came.",
        reading.totals.missed);
    one(out, "quorvel_cluster_origins_restarted_total", "counter", "Relays taken as starting again.",
        reading.totals.restarted);
    one(out, "quorvel_cluster_frames_refused_total", "counter", "Messages of the room without a valid tag.",
        reading.totals.refused);
}

}  // namespace

std::string exposition(MetricsSources& sources) {
    std::string out;
    describe(out, "quorvel_build_info", "gauge", "The server's version.");
    out += "quorvel_build_info{version=\"" + sources.version + "\"} 1\n";
    one(out, "quorvel_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.",
        static_cast<std::uint64_t>(sources.relay.counters.startedAt.load()));
    room(out, sources.relay);
    traffic(out, sources.relay);
    if (sources.link != nullptr) cluster(out, *sources.link);
    return out;
}

}  // namespace quorvel
