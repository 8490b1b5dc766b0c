// The link's thread: it opens the NATS connection, then publishes the relay's
// pieces in the order the relay passed them on, each framed with this
// relay's origin and the next sequence number, a mark when it has been quiet
// for a while, and writes the lines of the counts.

#include "link/clusterLink.h"

#include "link/linkLines.h"
#include "link/natsSession.h"
#include "link/outbox.h"
#include "link/roomFrame.h"
#include "link/roomInbound.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// After the NATS client has given a connection up, a new one is made this
// much later.
constexpr std::chrono::seconds ReopenWait{2};
// A relay that has published nothing for this long publishes a mark, so
// that the others count what of its last pieces they never got.
constexpr std::chrono::seconds MarkInterval{2};

struct Link {
    SessionSettings session;
    RoomKey key;
    RoomInbound inbound;
    FrameHeader next;  // this relay's origin, and the sequence of its next piece
    std::string frame;
    RemotePieces sending;
    LinkCounts due;
    Clock::time_point reopenAt = Clock::time_point::max();
    Clock::time_point lastPublished{};
};

Link& link() {
    static Link& state = *new Link;
    return state;
}

// Random, so that a relay started again is a new origin whose numbers start
// again without looking like pieces that came before.
std::uint64_t drawOrigin() {
    std::random_device device;
    std::uint64_t origin = 0;
    while (origin == 0) origin = (std::uint64_t{device()} << 32) ^ device();
    return origin;
}

// A piece the client did not take gets no number, so that receivers see a
// gap only where a piece the client took was lost on its way.
void publishTaken(Link& state) {
    std::uint64_t dropped = 0;
    std::size_t start = 0;
    for (std::size_t end : state.sending.ends) {
        std::string_view piece(state.sending.bytes.data() + start, end - start);
        start = end;
        if (makeFrame(state.frame, state.next, piece, state.key) && publishToRoom(state.session.subject, state.frame)) {
            ++state.next.sequence;
        } else {
            ++dropped;
        }
    }
    countDropped(dropped);
}

// A mark: the number of the last piece the client took (0 before the first).
void publishMark(Link& state) {
    if (makeFrame(state.frame, FrameHeader{state.next.origin, state.next.sequence - 1}, {}, state.key)) {
        publishToRoom(state.session.subject, state.frame);
    }
}

void publishDue(Link& state) {
    Clock::time_point now = Clock::now();
    if (!state.sending.ends.empty()) {
        publishTaken(state);
    } else if (now - state.lastPublished >= MarkInterval) {
        publishMark(state);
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

void reopenWhenClosed(Link& state) {
    if (!sessionClosed()) return;
    Clock::time_point now = Clock::now();
    if (state.reopenAt == Clock::time_point::max()) {
        state.reopenAt = now + ReopenWait;
        return;
    }
    if (now < state.reopenAt) return;
    state.reopenAt = Clock::time_point::max();
    closeSession();
    if (!openSession(state.session, state.inbound)) state.reopenAt = Clock::now() + ReopenWait;
}

void linkLoop() {
    Link& state = link();
    if (!openSession(state.session, state.inbound)) state.reopenAt = Clock::now() + ReopenWait;
    // A mark at once: the others know where this relay stands before its
    // first piece, which they can then miss too.
    state.lastPublished = Clock::now() - MarkInterval;
    for (;;) {
        waitForOutbox(state.sending, state.due, std::min(state.reopenAt, state.lastPublished + MarkInterval));
        publishDue(state);
        reportDue(state.due);
        reopenWhenClosed(state);
    }
}

}  // namespace

bool clusterLinkAvailable() {
    return true;
}

bool clusterCaUsable(const std::string& path, std::string& why) {
    return checkCaFile(path, why);
}

bool startClusterLink(const ClusterSettings& settings, RelayLoop& relay, std::string& whyNot) {
    Link& state = link();
    state.session.urls = settings.urls;
    state.session.room = settings.room;
    state.session.subject = "quorvel.room." + settings.room;
    state.session.caFile = settings.caFile;
    state.session.credentials = settings.credentials;
    state.key = RoomKey{settings.roomKey, settings.room};
    state.inbound.key = state.key;
    state.inbound.seen.numbersTrusted = !settings.roomKey.empty();
    state.inbound.relay = &relay;
    try {
        state.next = FrameHeader{drawOrigin(), 1};
    } catch (const std::exception& error) {
        whyNot = std::string("no random origin (") + error.what() + ")";
        return false;
    }
    state.inbound.ownOrigin = state.next.origin;
    try {
        std::thread(linkLoop).detach();
    } catch (const std::system_error& error) {
        whyNot = std::string("no thread for it (") + error.what() + ")";
        return false;
    }
    return true;
}

void publishPiece(std::string_view piece) {
    putInOutbox(piece);
}

}  // namespace quorvel
