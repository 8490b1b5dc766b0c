// The AFD watch: poll requests made through a socket of our own that is
// bound to a completion port. A socket that has had something lately has a
// request of its own; one that has been quiet for a while shares one with up
// to GroupSize other quiet sockets. A request that has completed is made
// again at the next wait, by when the relay has read or sent what its
// sockets had, so that a socket which still has something is reported again,
// as poll reports it.
//
// Why groups: Wine's wineserver looks through every pending request on every
// call on any socket, at some 35 ns a request and 2 ns a socket within one,
// so 5,000 requests of one socket each add 0.2 ms to every send and receive,
// while the same sockets in 80 requests add 0.01 ms. A group that completes
// is made again whole, which costs each of its sockets once.

#include "platform/windows/socketPolls.h"

#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorvel {
namespace {

struct Request;
struct Watched;

}  // namespace

struct SocketPolls {
    HANDLE port = nullptr;
    SOCKET requester = INVALID_SOCKET;
    std::unordered_map<SOCKET, Watched*> watched;
    std::vector<Request*> due;
    std::vector<Request*> singles;      // the requests of one socket, for the quiet check
    std::vector<Request*> groups;       // and of groups, so that small ones are joined
    std::vector<Watched*> toGroup;      // quiet sockets whose requests came back, to be grouped
    std::vector<SOCKET> refused;        // sockets whose requests the system refused
    std::vector<OVERLAPPED_ENTRY> completions;
    std::atomic<bool> wakePosted{false};
    ULONGLONG lastQuietCheck = 0;
};

namespace {

// The driver's poll request (IOCTL_AFD_POLL): a header, then one entry per
// socket; on completion, the entries of the sockets that have something.
constexpr DWORD IoctlAfdPoll = 0x00012024;
constexpr ULONG AfdReceive = 0x0001;
constexpr ULONG AfdSend = 0x0004;
constexpr ULONG AfdDisconnect = 0x0008;
constexpr ULONG AfdAbort = 0x0010;
constexpr ULONG AfdLocalClose = 0x0020;
constexpr ULONG AfdAccept = 0x0080;
constexpr ULONG AfdConnectFail = 0x0100;
// Whatever ends or breaks a connection counts as readable, as for poll: the
// receive that follows says what it was.
constexpr ULONG AfdReadable = AfdReceive | AfdAccept | AfdDisconnect | AfdAbort | AfdLocalClose | AfdConnectFail;
constexpr ULONG AfdAlways = AfdReceive | AfdAccept | AfdDisconnect | AfdAbort | AfdConnectFail;

struct AfdPollHeader {
    LARGE_INTEGER timeout;
    ULONG count;
    ULONG exclusive;
};

struct AfdPollEntry {
    HANDLE handle;
    ULONG events;
    LONG status;
};

constexpr LONG StatusSuccess = 0;
constexpr LONG StatusTimeout = 0x00000102;
constexpr LONG StatusCancelled = static_cast<LONG>(0xC0000120);
constexpr ULONG_PTR PollKey = 0;
constexpr ULONG_PTR WakeKey = 1;

// Quiet: a request of its own made this long ago has not completed. The
// watch looks for quiet sockets four times as often.
constexpr ULONGLONG QuietAfterMs = 1000;
constexpr ULONGLONG QuietCheckMs = QuietAfterMs / 4;
constexpr std::size_t GroupSize = 64;

struct Watched {
    SOCKET socket = INVALID_SOCKET;
    HANDLE base = nullptr;   // the socket as the driver knows it
    void* key = nullptr;
    bool sending = false;    // room in the socket wanted
    bool gone = false;       // no longer watched
    Request* request = nullptr;
};

// One request, of one socket or of a group. It refers to its sockets until
// it comes back from the port, so sockets no longer watched and the request
// itself live until then.
struct Request {
    OVERLAPPED overlapped{};  // first: the port hands back its address
    std::vector<Watched*> members;
    std::vector<char> buffer;
    bool group = false;
    bool pending = false;     // with the system
    bool cancelling = false;
    bool due = false;         // to be made at the next wait
    ULONGLONG madeAt = 0;
};


AfdPollHeader& headerOf(Request& request) { return *reinterpret_cast<AfdPollHeader*>(request.buffer.data()); }
AfdPollEntry* entriesOf(Request& request) {
    return reinterpret_cast<AfdPollEntry*>(request.buffer.data() + sizeof(AfdPollHeader));
}

void markDue(SocketPolls& polls, Request& request) {
    if (request.due) return;
    request.due = true;
    polls.due.push_back(&request);
}

void cancel(SocketPolls& polls, Request& request) {
    if (!request.pending || request.cancelling) return;
    request.cancelling = true;
    CancelIoEx(reinterpret_cast<HANDLE>(polls.requester), &request.overlapped);
}

Request* newSingle(SocketPolls& polls, Watched& record) {
    auto* request = new Request;
    request->members.push_back(&record);
    record.request = request;
    polls.singles.push_back(request);
    markDue(polls, *request);
    return request;
}

// Behind a layered provider a socket is not the driver's own handle.
HANDLE baseHandle(SOCKET s) {
    SOCKET base = INVALID_SOCKET;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base, &returned, nullptr, nullptr) == SOCKET_ERROR ||
        base == INVALID_SOCKET) {
        base = s;
    }
    return reinterpret_cast<HANDLE>(base);
}

// A request the system refuses, at once or later: a group's sockets are
// asked again one by one, and a socket refused alone (its handle no longer a
// socket) is reported once, for the relay's receive to find out what it is,
// and asked no more.
void refuse(SocketPolls& polls, Request& request) {
    if (!request.group) {
        if (request.members[0]->gone) markDue(polls, request);
        else polls.refused.push_back(request.members[0]->socket);
        return;
    }
    for (Watched* record : request.members) {
        if (!record->gone) newSingle(polls, *record);
        else delete record;
    }
    request.members.clear();
    markDue(polls, request);
}

void make(SocketPolls& polls, Request& request, ULONGLONG now) {
    std::size_t count = request.members.size();
    request.buffer.assign(sizeof(AfdPollHeader) + count * sizeof(AfdPollEntry), 0);
    AfdPollHeader& header = headerOf(request);
    header.timeout.QuadPart = INT64_MAX;
    header.count = static_cast<ULONG>(count);
    AfdPollEntry* entries = entriesOf(request);
    for (std::size_t i = 0; i < count; ++i) {
        const Watched& record = *request.members[i];
        entries[i] = AfdPollEntry{record.base, AfdAlways | (record.sending ? AfdSend : 0), 0};
    }
    request.overlapped = OVERLAPPED{};
    request.cancelling = false;
    request.madeAt = now;
    BOOL done = DeviceIoControl(reinterpret_cast<HANDLE>(polls.requester), IoctlAfdPoll, request.buffer.data(),
                                static_cast<DWORD>(request.buffer.size()), request.buffer.data(),
                                static_cast<DWORD>(request.buffer.size()), nullptr, &request.overlapped);
    request.pending = done || GetLastError() == ERROR_IO_PENDING;
    if (!request.pending) refuse(polls, request);
}

void forget(SocketPolls& polls, Request* request) {
    std::vector<Request*>& list = request->group ? polls.groups : polls.singles;
    list.erase(std::find(list.begin(), list.end(), request));
    delete request;
}

// Quiet sockets that came back from requests of their own go into groups.
void formGroups(SocketPolls& polls) {
    std::vector<Watched*>& toGroup = polls.toGroup;
    for (std::size_t start = 0; start < toGroup.size(); start += GroupSize) {
        auto* group = new Request;
        group->group = true;
        polls.groups.push_back(group);
        std::size_t end = std::min(toGroup.size(), start + GroupSize);
        for (std::size_t i = start; i < end; ++i) {
            group->members.push_back(toGroup[i]);
            toGroup[i]->request = group;
        }
        markDue(polls, *group);
    }
    toGroup.clear();
}

void makeDueRequests(SocketPolls& polls, ULONGLONG now) {
    formGroups(polls);
    std::vector<Request*>& due = polls.due;
    // Made requests may make more due (a refused group's sockets).
    for (std::size_t i = 0; i < due.size(); ++i) {
        Request* request = due[i];
        request->due = false;
        if (request->pending) continue;
        auto& members = request->members;
        for (Watched*& record : members) {
            if (!record->gone) continue;
            delete record;
            record = nullptr;
        }
        members.erase(std::remove_if(members.begin(), members.end(), [](Watched* record) { return record == nullptr; }),
                      members.end());
        if (members.empty()) forget(polls, request);
        else make(polls, *request, now);
    }
    due.clear();
}

// The sockets whose own requests have been pending for a while give them up,
// to go into a group when they come back; so do the members of groups that
// have shrunk to a few, as sockets left them.
void checkQuiet(SocketPolls& polls, ULONGLONG now) {
    if (now - polls.lastQuietCheck < QuietCheckMs) return;
    polls.lastQuietCheck = now;
    for (Request* request : polls.singles) {
        if (request->pending && now - request->madeAt >= QuietAfterMs) cancel(polls, *request);
    }
    std::size_t small = 0;
    for (const Request* request : polls.groups) small += request->members.size() < GroupSize / 4 ? 1 : 0;
    if (small < 2) return;
    for (Request* request : polls.groups) {
        if (request->members.size() < GroupSize / 4) cancel(polls, *request);
    }
}

// What one entry of a completed request says about its socket, if the relay
// wants it.
bool eventOf(const Watched& record, ULONG fired, LONG entryStatus, SocketEvent& event) {
    bool failed = entryStatus != StatusSuccess;
    event = SocketEvent{record.key, failed || (fired & AfdReadable) != 0, record.sending && (fired & AfdSend) != 0};
    return event.readable || event.writable;
}

Watched* memberOf(Request& request, HANDLE base) {
    for (Watched* record : request.members) {
        if (record != nullptr && record->base == base) return record;
    }
    return nullptr;
}

// A request back from the port: its events, at most room of them; its
// sockets go into requests again. A socket of a group that had something
// leaves it for a request of its own; a single one cancelled while quiet goes
// into a group.
int takeRequest(SocketPolls& polls, Request& request, LONG status, SocketEvent* events, int room, ULONGLONG now,
                bool& cancelled) {
    request.pending = false;
    bool wasCancelled = request.cancelling || status == StatusCancelled;
    int filled = 0;
    if (status == StatusSuccess) {
        AfdPollEntry* entries = entriesOf(request);
        ULONG count = std::min<ULONG>(headerOf(request).count, static_cast<ULONG>(request.members.size()));
        for (ULONG i = 0; i < count; ++i) {
            Watched* record = memberOf(request, entries[i].handle);
            if (record == nullptr || record->gone) continue;
            SocketEvent event{};
            if (!eventOf(*record, entries[i].events, entries[i].status, event)) continue;
            if (filled < room) events[filled++] = event;
            if (request.group) {
                *std::find(request.members.begin(), request.members.end(), record) = nullptr;
                newSingle(polls, *record);
            }
        }
        request.members.erase(std::remove(request.members.begin(), request.members.end(), nullptr),
                              request.members.end());
    } else if (status != StatusCancelled && status != StatusTimeout) {
        refuse(polls, request);
        return 0;
    }
    cancelled = cancelled || wasCancelled;
    // Cancelled while quiet, or as a small group: its sockets are grouped.
    bool regroup = wasCancelled && filled == 0 &&
                   (request.group ? request.members.size() < GroupSize / 4 : now - request.madeAt >= QuietAfterMs);
    if (regroup) {
        for (Watched* record : request.members) {
            if (!record->gone) polls.toGroup.push_back(record);
            else delete record;
        }
        request.members.clear();
    }
    markDue(polls, request);
    return filled;
}

// The completions one wait took; whether a wake came, and whether a request
// came back cancelled, to be made again with its new interest or members.
int takeCompletions(SocketPolls& polls, ULONG count, SocketEvent* events, int capacity, ULONGLONG now, bool& woken,
                    bool& cancelled) {
    int filled = 0;
    for (SOCKET s : polls.refused) {
        auto found = polls.watched.find(s);
        if (found == polls.watched.end() || filled >= capacity) continue;
        events[filled++] = SocketEvent{found->second->key, true, false};
    }
    polls.refused.clear();
    for (ULONG i = 0; i < count; ++i) {
        const OVERLAPPED_ENTRY& completion = polls.completions[i];
        if (completion.lpCompletionKey == WakeKey) {
            polls.wakePosted.store(false);
            woken = true;
            continue;
        }
        auto* request = reinterpret_cast<Request*>(completion.lpOverlapped);
        filled += takeRequest(polls, *request, static_cast<LONG>(completion.Internal), events + filled,
                              capacity - filled, now, cancelled);
    }
    return filled;
}

// Whether a poll request can be made through a socket here, tried with a
// request that asks nothing and returns at once.
bool driverAnswers(SOCKET s) {
    struct {
        AfdPollHeader header;
        AfdPollEntry entry;
    } info{};
    info.header.count = 1;
    info.entry.handle = baseHandle(s);
    info.entry.events = AfdReceive;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return false;
    DWORD returned = 0;
    auto handle = reinterpret_cast<HANDLE>(s);
    BOOL done = DeviceIoControl(handle, IoctlAfdPoll, &info, sizeof info, &info, sizeof info, nullptr, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    CloseHandle(overlapped.hEvent);
    return done != FALSE;
}

}  // namespace

void SocketPollsEnd::operator()(SocketPolls* polls) const {
    // Every request comes back, cancelled, before its storage goes.
    if (polls->requester != INVALID_SOCKET) {
        CancelIoEx(reinterpret_cast<HANDLE>(polls->requester), nullptr);
        std::size_t pending = 0;
        for (Request* request : polls->singles) pending += request->pending ? 1 : 0;
        for (Request* request : polls->groups) pending += request->pending ? 1 : 0;
        polls->completions.resize(64);
        for (int round = 0; pending > 0 && round < 100; ++round) {
            ULONG count = 0;
            if (!GetQueuedCompletionStatusEx(polls->port, polls->completions.data(),
                                             static_cast<ULONG>(polls->completions.size()), &count, 100, FALSE)) {
                continue;
            }
            for (ULONG i = 0; i < count; ++i) pending -= polls->completions[i].lpCompletionKey == PollKey ? 1 : 0;
        }
        closesocket(polls->requester);
    }
    std::vector<Watched*> records;
    for (auto& [s, record] : polls->watched) records.push_back(record);
    for (std::vector<Request*>* list : {&polls->singles, &polls->groups}) {
        for (Request* request : *list) {
            for (Watched* record : request->members) {
                if (record != nullptr && record->gone) records.push_back(record);
            }
            delete request;
        }
    }
    for (Watched* record : polls->toGroup) {
        if (record->gone) records.push_back(record);
    }
    for (Watched* record : records) delete record;
    if (polls->port != nullptr) CloseHandle(polls->port);
    delete polls;
}

SocketPollsHandle startSocketPolls() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    HANDLE port = driverAnswers(s) ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) : nullptr;
    if (port == nullptr || CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, PollKey, 0) == nullptr) {
        if (port != nullptr) CloseHandle(port);
        closesocket(s);
        return nullptr;
    }
    SocketPollsHandle polls(new SocketPolls);
    polls->port = port;
    polls->requester = s;
    return polls;
}

int pollSocket(SocketPolls& polls, SOCKET s, void* key) {
    if (polls.watched.count(s) != 0) return WSAEINVAL;
    auto* record = new Watched;
    record->socket = s;
    record->base = baseHandle(s);
    record->key = key;
    polls.watched[s] = record;
    newSingle(polls, *record);
    return 0;
}

int pollSocketForSending(SocketPolls& polls, SOCKET s, bool wanted) {
    auto found = polls.watched.find(s);
    if (found == polls.watched.end()) return WSAENOTSOCK;
    Watched& record = *found->second;
    if (record.sending == wanted) return 0;
    record.sending = wanted;
    // A request without room in it is made again with it. One that asks for
    // room no longer wanted is left: what it reports is sifted.
    if (wanted) cancel(polls, *record.request);
    return 0;
}

void stopPollingSocket(SocketPolls& polls, SOCKET s) {
    auto found = polls.watched.find(s);
    if (found == polls.watched.end()) return;
    Watched* record = found->second;
    polls.watched.erase(found);
    record->gone = true;
    Request& request = *record->request;
    if (request.pending) cancel(polls, request);
    else markDue(polls, request);
}

// A request cancelled for a change of interest is made again within the same
// wait, so that the wait reports what the socket has now, as poll would.
int waitForSocketPolls(SocketPolls& polls, SocketEvent* events, int capacity, int timeoutMilliseconds) {
    polls.completions.resize(static_cast<std::size_t>(std::max(capacity, 1)) + 1);
    const ULONGLONG start = GetTickCount64();
    for (int round = 0;; ++round) {
        ULONGLONG now = GetTickCount64();
        checkQuiet(polls, now);
        makeDueRequests(polls, now);
        DWORD wait = INFINITE;
        if (timeoutMilliseconds >= 0) {
            ULONGLONG waited = now - start;
            wait = waited >= static_cast<ULONGLONG>(timeoutMilliseconds)
                       ? 0
                       : static_cast<DWORD>(static_cast<ULONGLONG>(timeoutMilliseconds) - waited);
        }
        // While sockets have requests of their own, the watch looks for quiet ones.
        if (!polls.singles.empty()) wait = std::min<DWORD>(wait, static_cast<DWORD>(QuietCheckMs));
        ULONG count = 0;
        if (!GetQueuedCompletionStatusEx(polls.port, polls.completions.data(),
                                         static_cast<ULONG>(polls.completions.size()), &count, wait, FALSE)) {
            count = 0;
        }
        bool woken = false;
        bool cancelled = false;
        int filled = takeCompletions(polls, count, events, capacity, GetTickCount64(), woken, cancelled);
        if (filled > 0 || woken) return filled;
        // A cancelled request is made again at once, even when the time is up.
        if (cancelled && round < 3) continue;
        bool timedOut = timeoutMilliseconds >= 0 &&
                        GetTickCount64() - start >= static_cast<ULONGLONG>(timeoutMilliseconds);
        if (count > 0 || timedOut) return 0;
    }
}

std::size_t socketPollRequests(const SocketPolls& polls) {
    return polls.singles.size() + polls.groups.size();
}

void wakeSocketPolls(SocketPolls& polls) {
    if (polls.wakePosted.exchange(true)) return;
    if (!PostQueuedCompletionStatus(polls.port, 0, WakeKey, nullptr)) polls.wakePosted.store(false);
}

}  // namespace quorvel
