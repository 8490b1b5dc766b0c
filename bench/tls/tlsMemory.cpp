// What one client's TLS session costs in memory, in each state a relay
// keeps it in, measured by counting what OpenSSL allocates while the
// server's side works: OpenSSL takes its allocator from us, and every block
// made during a call on the engine is the server's. The client side is
// OpenSSL's too, in this process, and is not counted.
//
//   quorvel_tls_memory [--sessions N] [--keep-buffers]
//
// For each state, N sessions (default 1,000) are brought to it at once, and
// the figures are what they hold together, divided by N: the bytes asked
// for, the blocks, and the footprint in the C library's allocator (the
// usable size of each block and its 8-byte header), what tlsHeldBytes
// counts, and the footprint beyond that: the fixed cost of a session in that
// state; and the heap in use beyond what it was before (mallinfo2, with
// this program's 16-byte header on each block), as a check. The resident
// memory of a server's sessions is the load generator's to measure
// (bench/loadgen/tlsSessions.cpp): here the clients' side shares the heap.
// --keep-buffers clears SSL_MODE_RELEASE_BUFFERS, which the server's
// credentials set, to show what that mode saves.

#include "tests/support/testCertificates.h"
#include "tests/support/tlsPeer.h"
#include "tls/tlsCredentials.h"
#include "tls/tlsSession.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::testing;

// Each block carries a header of our own: its size and whether the
// server's side made it.
struct alignas(16) BlockHeader {
    std::size_t size;
    bool server;
};

struct Counts {
    long long bytes = 0;
    long long blocks = 0;
    long long footprint = 0;
};

Counts serverLive;
thread_local bool serverCalling = false;

long long footprintOf(void* raw) {
    return static_cast<long long>(malloc_usable_size(raw)) + 8;
}

void count(BlockHeader* block, int sign) {
    if (!block->server) return;
    serverLive.bytes += sign * static_cast<long long>(block->size);
    serverLive.blocks += sign;
    serverLive.footprint += sign * footprintOf(block);
}

void* countedMalloc(std::size_t size, const char*, int) {
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (block == nullptr) return nullptr;
    block->size = size;
    block->server = serverCalling;
    count(block, 1);
    return block + 1;
}

void countedFree(void* pointer, const char*, int) {
    if (pointer == nullptr) return;
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    count(block, -1);
    std::free(block);
}

void* countedRealloc(void* pointer, std::size_t size, const char* file, int line) {
    if (pointer == nullptr) return countedMalloc(size, file, line);
    if (size == 0) {
        countedFree(pointer, file, line);
        return nullptr;
    }
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    count(block, -1);
    auto* moved = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
    if (moved == nullptr) {
        count(block, 1);
        return nullptr;
    }
    moved->size = size;
    count(moved, 1);
    return moved + 1;
}

long long heapInUse() {
    return static_cast<long long>(mallinfo2().uordblks);
}

// Runs a call on the server's side, its blocks counted as the server's.
template <typename Call>
auto asServer(Call call) {
    serverCalling = true;
    auto result = call();
    serverCalling = false;
    return result;
}

struct Pair {
    std::unique_ptr<TlsPeer> peer;
    TlsSession server;
};

// The peer's bytes to the server, the server's reads (of at most `most`),
// and the server's bytes to the peer: one round.
void round(Pair& pair, std::size_t most = 512) {
    pair.peer->handshake();
    std::string toServer = pair.peer->takeOutgoing();
    asServer([&] {
        takeCiphertext(pair.server, toServer);
        char buffer[512];
        while (readPlaintext(pair.server, buffer, most).result == TlsPlaintext) {
        }
        return 0;
    });
    std::string toPeer(pendingCiphertext(pair.server));
    asServer([&] {
        consumeCiphertext(pair.server, toPeer.size());
        return 0;
    });
    pair.peer->give(toPeer);
}

void connect(Pair& pair) {
    for (int i = 0; i < 10 && !(pair.peer->handshakeDone() && handshakeDone(pair.server)); ++i) round(pair);
    if (!handshakeDone(pair.server)) {
        std::fprintf(stderr, "tls memory: a handshake failed: %s\n", pair.server.failure.c_str());
        std::exit(1);
    }
}

// A text each way, as an idle chat client has had.
void chat(Pair& pair) {
    pair.peer->write("hello from a client\n");
    round(pair);
    asServer([&] { return writePlaintext(pair.server, "hello from the others\n"); });
    round(pair);
    pair.peer->readAll();
}

struct State {
    const char* name;
    int version;  // what the peer offers; 0: any
    std::function<void(Pair&)> bring;
};

const std::vector<State> States = {
    {"opened, nothing received yet", 0, [](Pair&) {}},
    {"handshake, waiting for the client's Finished (TLS 1.3)", TLS1_3_VERSION, [](Pair& pair) { round(pair); }},
    {"handshake, waiting for the client's Finished (TLS 1.2)", TLS1_2_VERSION, [](Pair& pair) { round(pair); }},
    {"idle after the handshake (TLS 1.3)", TLS1_3_VERSION, [](Pair& pair) { connect(pair); }},
    {"idle after the handshake and a text each way (TLS 1.3)", TLS1_3_VERSION,
     [](Pair& pair) {
         connect(pair);
         chat(pair);
     }},
    {"idle after the handshake and a text each way (TLS 1.2)", TLS1_2_VERSION,
     [](Pair& pair) {
         connect(pair);
         chat(pair);
     }},
    {"512 bytes read of a 3,000-byte record (TLS 1.3)", TLS1_3_VERSION,
     [](Pair& pair) {
         connect(pair);
         pair.peer->write(std::string(3000, 'x'));
         std::string record = pair.peer->takeOutgoing();
         asServer([&] {
             takeCiphertext(pair.server, record);
             char buffer[512];
             return readPlaintext(pair.server, buffer, sizeof buffer);
         });
     }},
};

void measure(const State& state, const TlsCredentials& credentials, int sessions, bool shown = true) {
    const long long heapBefore = heapInUse();
    std::vector<Pair> pairs(static_cast<std::size_t>(sessions));
    Counts before = serverLive;
    long long held = 0;
    PeerOptions options;
    options.version = state.version;
    for (Pair& pair : pairs) {
        pair.peer = std::make_unique<TlsPeer>(options);
        asServer([&] { return openTlsSession(pair.server, credentials); });
        state.bring(pair);
        held += static_cast<long long>(tlsHeldBytes(pair.server));
    }
    // The clients go; what stays is the server's.
    for (Pair& pair : pairs) pair.peer.reset();
    double n = sessions;
    const double heap = static_cast<double>(heapInUse() - heapBefore) / n;
    double footprint = (serverLive.footprint - before.footprint) / n;
    if (shown) {
        std::printf("%-58s %9.0f %7.1f %10.0f %9.0f %9.0f %9.0f\n", state.name, (serverLive.bytes - before.bytes) / n,
                    (serverLive.blocks - before.blocks) / n, footprint, held / n, footprint - held / n, heap);
    }
    asServer([&] {
        pairs.clear();
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
        std::fprintf(stderr, "tls memory: OpenSSL has allocated already\n");
        return 1;
    }
    int sessions = 1000;
    bool keepBuffers = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sessions") == 0 && i + 1 < argc) sessions = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--keep-buffers") == 0) keepBuffers = true;
    }
    if (sessions <= 0) {
        std::fprintf(stderr, "usage: quorvel_tls_memory [--sessions N] [--keep-buffers]\n");
        return 2;
    }

    TempFolder folder;
    Identity server = selfSigned("relay.quorvel.test");
    std::string certificate = folder.write("cert.pem", server.certificatePem());
    std::string key = folder.write("key.pem", server.keyPem());
    Counts beforeCredentials = serverLive;
    TlsCredentials credentials;
    std::string reason;
    if (!asServer([&] { return loadTlsCredentials(credentials, certificate, key, reason); })) {
        std::fprintf(stderr, "tls memory: %s\n", reason.c_str());
        return 1;
    }
    long long credentialBytes = serverLive.bytes - beforeCredentials.bytes;
    if (keepBuffers) SSL_CTX_clear_mode(credentials.context, SSL_MODE_RELEASE_BUFFERS);

    // OpenSSL sets up what every session shares the first time it is asked
    // (algorithms fetched, tables made): done before counting.
    for (const State& state : States) measure(state, credentials, 4, false);

    std::printf("OpenSSL %s; %d sessions in each state, SSL_MODE_RELEASE_BUFFERS %s; per session:\n",
                OpenSSL_version(OPENSSL_VERSION), sessions, keepBuffers ? "cleared" : "set");
    std::printf("%-58s %9s %7s %10s %9s %9s %9s\n", "state", "bytes", "blocks", "footprint", "counted", "beyond",
                "heap");
    for (const State& state : States) measure(state, credentials, sessions);
    std::printf("credentials (one context, an EC P-256 certificate and key): %lld bytes, "
                "including what OpenSSL first set up\n",
                credentialBytes);
}
