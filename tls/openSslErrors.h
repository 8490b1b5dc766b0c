#pragma once
// OpenSSL reports failures on a queue of its own, one per thread. Every call
// that may fail starts from an empty queue (OpenSSL asks for that before
// each I/O call) and empties it once it has read why.

#include <string>

namespace quorvel {

// Empties this thread's queue, before a call whose failure is read from it.
void clearOpenSslErrors();

// Why the last call failed, in OpenSSL's words ("wrong version number"),
// from the first error it queued; the queue is emptied.
std::string takeOpenSslReason();

}  // namespace quorvel
