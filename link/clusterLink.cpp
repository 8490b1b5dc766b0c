// The link's thread: it opens the NATS connection, then publishes the relay's
// pieces in the order the relay passed them on, each framed with this
// relay's origin and the next sequence number, and writes the lines of the
// counts.

#include "link/clusterLink.h"

#include "link/linkLines.h"
#include "link/natsSession.h"
#include "link/outbox.h"
#include "link/roomFrame.h"
#include "link/roomInbound.h"

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// After the NATS client has given a connection up, a new one is made this
// much later.
constexpr std::chrono::seconds ReopenWait{2};

struct Link {
    std::vector<std::string> urls;
    std::string room;
    std::string subject;
    FrameHeader next;  // this relay's origin, and the sequence of its next piece
    std::string frame;
    RemotePieces sending;
    LinkCounts due;
    Clock::time_point reopenAt = Clock::time_point::max();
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
        makeFrame(state.frame, state.next, piece);
        if (publishToRoom(state.subject, state.frame)) ++state.next.sequence;
        else ++dropped;
    }
    countDropped(dropped);
}

void reportDue(const LinkCounts& due) {
    if (due.dropped > 0) reportDropped(due.dropped);
    if (due.missed > 0) reportMissed(due.missed);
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
    if (!openSession(state.urls, state.room, state.subject)) state.reopenAt = Clock::now() + ReopenWait;
}

void linkLoop() {
    Link& state = link();
    if (!openSession(state.urls, state.room, state.subject)) state.reopenAt = Clock::now() + ReopenWait;
    for (;;) {
        waitForOutbox(state.sending, state.due, state.reopenAt);
        publishTaken(state);
        reportDue(state.due);
        reopenWhenClosed(state);
    }
}

}  // namespace

bool clusterLinkAvailable() {
    return true;
}

bool startClusterLink(const std::vector<std::string>& urls, const std::string& room) {
    Link& state = link();
    state.urls = urls;
    state.room = room;
    state.subject = "quorvel.room." + room;
    state.next = FrameHeader{drawOrigin(), 1};
    setOwnOrigin(state.next.origin);
    try {
        std::thread(linkLoop).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void publishPiece(std::string_view piece) {
    putInOutbox(piece);
}

}  // namespace quorvel
