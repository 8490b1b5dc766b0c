#pragma once
// For the platform's own tests: which multiplexer serves the watch.

namespace quorvel {

// Before startWatching: poll(2) even where epoll is there, as when the system
// refuses an epoll set.
void usePortableWatch();

}  // namespace quorvel
