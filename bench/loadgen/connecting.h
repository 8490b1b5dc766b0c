#pragma once
// Clients of the relay: connected one after the other, each from a source
// address of its own, so that thousands never run out of ports. Each speaks
// through the transport it connected with (transport.h): a TLS client has
// made its handshake once it is connected, a WebSocket client its upgrade.

#include "timing.h"
#include "transport.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace loadgen {

// The source address of the client with that index: 127.0.x.y.
sockaddr_in sourceAddress(int index);

// The index of the next client of this run: source addresses never repeat.
int takeSourceIndex();

void setIntOption(int fd, int level, int name, int value);
void setSendTimeout(int fd, std::chrono::milliseconds timeout);

// Connects up to count clients, one after the other, so that the server's
// accept queue never overflows; gives up at a deadline or when the server
// keeps refusing or no longer accepts (its queue full, connects or
// handshakes time out). Buffer sizes of 0 leave the system's.
std::vector<int> connectClients(const sockaddr_in& server, int count, int receiveBuffer = 0, int sendBuffer = 0);

// The same, each client over that transport whatever the run's.
std::vector<int> connectClientsOver(const Transport& how, const sockaddr_in& server, int count, int receiveBuffer = 0,
                                    int sendBuffer = 0);

// The same from several threads at once, each connecting its share one
// after the other: that many handshakes under way together, as a burst of
// TLS clients makes them.
std::vector<int> connectClientsSideBySide(const sockaddr_in& server, int count, int threads);

// Reports how many connected; false, with served 0, when that is fewer than
// wanted: the server is not serving this load.
bool connectedAll(const std::vector<int>& fds, std::size_t wanted);

void closeAll(const std::vector<int>& fds);

// Sends all of it, waiting for room, but not past the deadline.
bool sendWhole(int fd, const char* bytes, std::size_t length, Clock::time_point deadline);

}  // namespace loadgen
