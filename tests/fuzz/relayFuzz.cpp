// Fuzzes the receive-and-relay path over the fake sockets: pieces of any
// bytes arriving at any client, passes, closes, resets, failing calls,
// sockets that take only part of what they are offered, clients left
// blocking. A small model of the relay's rules says what every client must
// have received; a crash, a sanitizer finding or a byte out of place aborts.

#include "relay/clientList.h"
#include "relay/relayLoop.h"
#include "server/acceptLoop.h"
#include "tests/fake/fakePlatform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quorvel;

constexpr std::size_t MostClients = 8;

struct ModelClient {
    SOCKET s = INVALID_SOCKET;
    bool inList = true;
    bool blocking = false;
    bool firstTurn = true;
    bool sendFailed = false;  // its backlog may have been dropped: not checked
    int failedReceives = 0;   // in a row
    std::string inbound;      // what its peer sent that the relay has not read
    fake::PeerEnd end = fake::PeerEnd::Open;
    std::string expected;     // what it must have received
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::vector<ModelClient> model;

// The server's parts the fuzzer drives; made once, emptied for each input.
struct Server {
    RelayLoop relay;
    ClientCounts counts;
    Listener listener;
    Acceptor acceptor{listener, relay, counts};
};
Server* server = nullptr;

void join(bool blocking) {
    ModelClient client;
    client.s = fake::newSocket();
    client.blocking = blocking;
    if (blocking) fake::socketAt(client.s).ioctlError = WSAEINVAL;
    fake::queueConnection(client.s, "127.0.0." + std::to_string(model.size() + 1), 40000);
    acceptClient(server->acceptor);
    model.push_back(client);
}

// One turn as the relay makes it: ready clients in acceptance order, one
// piece each, passed to every other client still there at the end of the
// pass; one whose receives keep failing leaves after MostFailedReceives in a
// row. A client left blocking sits out the pass in which it joined: its
// socket was not yet watched when the turn began to wait.
void modelTurn() {
    std::vector<std::string> passTexts(model.size());
    std::vector<bool> leaving(model.size(), false);
    for (std::size_t i = 0; i < model.size(); ++i) {
        ModelClient& client = model[i];
        bool sitsOut = client.blocking && client.firstTurn;
        client.firstTurn = false;
        if (!client.inList || sitsOut) continue;
        if (!client.inbound.empty()) {
            std::string piece = client.inbound.substr(0, ReceiveBufferSize);
            client.inbound.erase(0, piece.size());
            std::string text = piece.substr(0, piece.find('\0'));
            for (std::size_t j = 0; j < model.size(); ++j) {
                if (j != i && model[j].inList && !leaving[j]) passTexts[j] += text;
            }
        } else if (client.end == fake::PeerEnd::Closed || client.end == fake::PeerEnd::Reset) {
            leaving[i] = true;
        } else if (client.end == fake::PeerEnd::Failing) {
            leaving[i] = ++client.failedReceives == MostFailedReceives;
        }
    }
    for (std::size_t j = 0; j < model.size(); ++j) {
        if (leaving[j]) model[j].inList = false;
        else if (model[j].inList) model[j].expected += passTexts[j];
    }
    relayTurn(server->relay, 0);
}

void givePiece(Input& input) {
    if (model.empty()) return;
    ModelClient& client = model[input.next() % model.size()];
    std::size_t length = static_cast<std::size_t>(input.next()) * (1 + input.next() % 4);
    std::string bytes;
    for (std::size_t k = 0; k < length && input.more(); ++k) bytes.push_back(static_cast<char>(input.next()));
    // A peer sends nothing after its own close.
    if (client.end != fake::PeerEnd::Open) return;
    client.inbound += bytes;
    fake::socketAt(client.s).inbound += bytes;
}

void setRoom(Input& input) {
    if (model.empty()) return;
    ModelClient& client = model[input.next() % model.size()];
    std::uint8_t room = input.next();
    fake::socketAt(client.s).room = room == 255 ? SIZE_MAX : static_cast<std::size_t>(room) * 8;
}

void endPeer(Input& input) {
    if (model.empty()) return;
    ModelClient& client = model[input.next() % model.size()];
    std::uint8_t how = input.next() % 3;
    if (client.end != fake::PeerEnd::Open) return;
    client.end = how == 0 ? fake::PeerEnd::Closed : how == 1 ? fake::PeerEnd::Reset : fake::PeerEnd::Failing;
    fake::Socket& socket = fake::socketAt(client.s);
    socket.end = client.end;
    socket.recvError = WSAETIMEDOUT;
}

void failSends(Input& input) {
    if (model.empty()) return;
    ModelClient& client = model[input.next() % model.size()];
    client.sendFailed = true;
    fake::socketAt(client.s).sendError = WSAECONNABORTED;
}

void check() {
    for (const ModelClient& client : model) {
        if (client.sendFailed) continue;
        const std::string& got = fake::socketAt(client.s).outbound;
        // A client removed with bytes still queued never gets them.
        bool matches = client.inList ? got == client.expected : client.expected.compare(0, got.size(), got) == 0;
        if (!matches) {
            std::fprintf(stderr, "client %u: got %zu bytes, expected %zu\n", client.s, got.size(),
                         client.expected.size());
            std::abort();
        }
        if (client.inList && fake::socketAt(client.s).closed) std::abort();
        if (!client.inList && !fake::socketAt(client.s).closed) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The report lines are not what is checked here; they would only slow it.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    server = new Server;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::resetAll();
    server->relay.clients.clear();
    model.clear();
    Input input{data, size};
    for (int i = 0, first = 2 + input.next() % 3; i < first; ++i) join(false);
    while (input.more()) {
        switch (input.next() % 10) {
        case 0: case 1: case 2: givePiece(input); break;
        case 3: case 4: case 9: modelTurn(); break;
        case 5: setRoom(input); break;
        case 6: endPeer(input); break;
        case 7:
            if (model.size() < MostClients) join(input.next() % 4 == 0);
            break;
        case 8: failSends(input); break;
        }
    }
    // Every socket takes everything now; enough turns for every piece left.
    for (ModelClient& client : model) fake::socketAt(client.s).room = SIZE_MAX;
    // A client left blocking is given one small piece a turn.
    std::size_t pending = 0;
    for (const ModelClient& client : model) pending += client.inbound.size() + client.expected.size();
    for (std::size_t turn = 0; turn < pending / BlockingSendChunk + 4; ++turn) modelTurn();
    check();
    server->relay.clients.clear();
    return 0;
}
