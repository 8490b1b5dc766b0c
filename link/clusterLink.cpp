// The link's thread: it opens the NATS connection, then publishes the relay's
// pieces in the order the relay passed them on, each framed with this
// relay's origin and the next sequence number, a mark when it has been quiet
// for a while, and writes the lines of the counts. While the link is down,
// and for a moment after it reaches a server anew, it holds the pieces itself.

#include "link/clusterLink.h"

#include "link/linkLines.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <cstdint>
#include <random>
#include <system_error>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// After the NATS client has given a connection up, a new one is made this
// much later.
constexpr std::chrono::seconds ReopenWait{2};
// A relay that has published nothing for this long publishes a mark, so
// that the others count what of its last pieces they never got.
constexpr std::chrono::seconds MarkInterval{2};
// On a server other than the last one (another of a NATS cluster, or the
// same one started again, which has a new ID) the link publishes nothing
// for this long. A NATS server that restarted knows no subscriptions: the
// relays that lost it subscribe again as each comes back, within
// ReconnectWaitMs + ReconnectJitterMs of its return, and what is published
// on it before reaches none of those still away. 1.5 s is more than twice
// that. (Before the first connection, what others miss was never theirs to
// get; back on the same server, they never left it.)
constexpr std::chrono::milliseconds SettleTime{1500};

// Random, so that a relay started again is a new origin whose numbers start
// again without looking like pieces that came before.
std::uint64_t drawOrigin() {
    std::random_device device;
    std::uint64_t origin = 0;
    while (origin == 0) origin = (std::uint64_t{device()} << 32) ^ device();
    return origin;
}

// As frames: each piece's header (and tag) as well.
std::size_t heldBytes(const PieceQueue& held, std::size_t frameOverhead) {
    return waitingBytes(held) + pieceCount(held) * frameOverhead;
}

// The pieces the outbox gave go behind those held; past the limit they are
// dropped and counted. While the link settles on a new server it takes
// what the outbox can pass meanwhile besides: a text sent once the link is
// back goes out, if a moment later.
void hold(ClusterLink& link) {
    Publisher& state = link.publisher;
    std::size_t limit = HeldWhileDownLimit + (state.connected ? OutboxLimit : 0);
    std::size_t overhead = FrameHeaderSize + (link.key.bytes.empty() ? 0 : FrameTagSize);
    PieceQueue& held = state.held;
    if (pieceCount(held) == 0) clearQueue(held, HeldWhileDownLimit + OutboxLimit, SIZE_MAX);
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < pieceCount(state.sending); ++i) {
        std::string_view piece = pieceAt(state.sending, i);
        if (heldBytes(held, overhead) + piece.size() + overhead > limit) {
            ++dropped;
        } else {
            appendPiece(held, piece);
        }
    }
    countDropped(link.outbox, dropped);
}

// Whether the link is connected, to which server, and since when it may
// publish there.
void noteConnection(ClusterLink& link) {
    Publisher& state = link.publisher;
    bool connected = connectedServerId(link.session, state.serverNow);
    if (connected == state.connected && (!connected || state.serverNow == state.server)) return;
    state.connected = connected;
    if (!connected) {
        state.settledAt = Clock::time_point::max();
        return;
    }
    bool settle = !state.server.empty() && state.serverNow != state.server;
    state.server = state.serverNow;
    state.settledAt = Clock::now() + (settle ? SettleTime : std::chrono::milliseconds(0));
    // A mark once settled: the others know where this relay stands.
    state.lastPublished = state.settledAt - MarkInterval;
}

// A piece the client did not take gets no number, so that receivers see a
// gap only where a piece the client took was lost on its way. One it could
// not take for want of a connection is held for the next.
void publishHeld(ClusterLink& link) {
    Publisher& state = link.publisher;
    PieceQueue& held = state.held;
    std::uint64_t dropped = 0;
    while (pieceCount(held) > 0) {
        std::string_view piece = pieceAt(held, 0);
        Publishing outcome = Publishing::Failed;
        if (makeFrame(state.frame, state.next, piece, link.key)) {
            outcome = publishToRoom(link.session, link.settings.subject, state.frame);
        }
        if (outcome == Publishing::NotNow) break;
        if (outcome == Publishing::Sent) ++state.next.sequence;
        else ++dropped;
        consumePieces(held, 1);
    }
    countDropped(link.outbox, dropped);
}

// A mark: the number of the last piece the client took (0 before the first).
void publishMark(ClusterLink& link) {
    Publisher& state = link.publisher;
    if (makeFrame(state.frame, FrameHeader{state.next.origin, state.next.sequence - 1}, {}, link.key)) {
        publishToRoom(link.session, link.settings.subject, state.frame);
    }
}

void publishDue(ClusterLink& link) {
    Publisher& state = link.publisher;
    Clock::time_point now = Clock::now();
    if (!state.connected || now < state.settledAt) return;
    if (pieceCount(state.held) > 0) {
        publishHeld(link);
    } else if (now - state.lastPublished >= MarkInterval) {
        publishMark(link);
    } else {
        return;
    }
    state.lastPublished = now;
}

void reportDue(const LinkCounts& due) {
    if (due.dropped > 0) reportDropped(due.dropped);
    if (due.missed > 0) reportMissed(due.missed);
    if (due.restarted > 0) reportRestarted(due.restarted);
    if (due.refused > 0) reportRefused(due.refused);
}

void reopenWhenClosed(ClusterLink& link) {
    Publisher& state = link.publisher;
    if (!sessionClosed(link.session)) return;
    Clock::time_point now = Clock::now();
    if (state.reopenAt == Clock::time_point::max()) {
        state.reopenAt = now + ReopenWait;
        return;
    }
    if (now < state.reopenAt) return;
    state.reopenAt = Clock::time_point::max();
    closeSession(link.session);
    if (!openSession(link)) state.reopenAt = Clock::now() + ReopenWait;
}

// The next moment something is due without a wake: a reopen, the end of
// the settling, a mark. While not connected, the connect's handler wakes it.
Clock::time_point nextDue(const Publisher& state) {
    if (state.settledAt == Clock::time_point::max()) return state.reopenAt;
    if (state.settledAt > Clock::now()) return std::min(state.reopenAt, state.settledAt);
    return std::min(state.reopenAt, state.lastPublished + MarkInterval);
}

void linkLoop(ClusterLink& link) {
    Publisher& state = link.publisher;
    if (!openSession(link)) state.reopenAt = Clock::now() + ReopenWait;
    while (waitForOutbox(link.outbox, state.sending, state.due, nextDue(state))) {
        noteConnection(link);
        hold(link);
        publishDue(link);
        reportDue(state.due);
        reopenWhenClosed(link);
        link.connectedNow = state.connected;
        link.heldNow = pieceCount(state.held);
    }
}

}  // namespace

LinkReading readLink(ClusterLink& link) {
    LinkReading reading;
    reading.running = link.running;
    if (!reading.running) return reading;
    reading.connected = link.connectedNow;
    reading.held = link.heldNow;
    reading.totals = linkTotals(link.outbox);
    return reading;
}

bool clusterCaUsable(const std::string& certificates, std::string& why) {
    return checkCaCertificates(certificates, why);
}

bool startClusterLink(ClusterLink& link, const ClusterSettings& settings, RoomLink& room, std::string& whyNot) {
    link.settings.urls = settings.urls;
    link.settings.room = settings.room;
    link.settings.subject = "quorvel.room." + settings.room;
    link.settings.caCertificates = settings.caCertificates;
    link.settings.credentials = settings.credentials;
    link.key = RoomKey{settings.roomKey, settings.room};
    link.inbound.key = link.key;
    link.inbound.seen.numbersTrusted = !settings.roomKey.empty();
    link.inbound.room = &room;
    link.outbox.room = &room;
    try {
        link.publisher.next = FrameHeader{drawOrigin(), 1};
    } catch (const std::exception& error) {
        whyNot = std::string("no random origin (") + error.what() + ")";
        return false;
    }
    link.inbound.ownOrigin = link.publisher.next.origin;
    startNatsClient();
    try {
        link.thread = std::thread(linkLoop, std::ref(link));
    } catch (const std::system_error& error) {
        whyNot = std::string("no thread for it (") + error.what() + ")";
        return false;
    }
    link.running = true;
    return true;
}

void stopClusterLink(ClusterLink& link) {
    if (!link.thread.joinable()) return;
    askLinkToStop(link.outbox);
    link.thread.join();
    endSession(link.session);
}

}  // namespace quorvel
