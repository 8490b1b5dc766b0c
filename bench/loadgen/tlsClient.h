#pragma once
// The load's clients over TLS (--tls): OpenSSL's client on each socket. The
// server's certificate is not checked: bench/run.sh makes one of its own for
// each run. A client's handshake is part of its connect, so that it is done
// before anything is measured; after it the socket is non-blocking, and its
// session is shared by the thread that sends on it and the one that receives,
// which take turns.

#include "transport.h"

namespace loadgen {

// Makes OpenSSL's client context and has every client from now on speak TLS
// (useTransport); false, with a complaint, when OpenSSL cannot.
bool useTlsTransport();

}  // namespace loadgen
