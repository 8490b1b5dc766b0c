#pragma once
// The link's report lines, written only when the relay runs with --cluster.
// A server is named as HOST:PORT, never with the URL's credentials.
//
//   Cluster link up: HOST:PORT, room NAME      the first connection
//   Cluster link down: HOST:PORT, retrying     the connection was lost
//   Cluster link down: no server reached, retrying
//                                              at start (or on a new
//                                              connection) none answered
//   Cluster link back: HOST:PORT               connected again
//   Cluster texts dropped: N                   this relay's texts that never
//                                              went out to the room
//   Cluster texts missed: N                    other relays' texts that never
//                                              came
//   Cluster origins restarted: N               relays whose sequence jumped
//                                              more than a million ahead or a
//                                              thousand behind: taken as
//                                              starting again, nothing missed
//   Cluster frames refused: N                  with --room-key: messages of
//                                              the room without a valid tag
//   Cluster slow consumer: the NATS client dropped texts from the room
//   Cluster link error: TEXT                   another fault the NATS client
//                                              reported, in its words

#include <cstdint>
#include <string_view>

namespace quorvel {

void reportLinkUp(std::string_view server, std::string_view room);
void reportLinkDown(std::string_view server);
void reportNoServerReached();
void reportLinkBack(std::string_view server);
void reportDropped(std::uint64_t texts);
void reportMissed(std::uint64_t texts);
void reportRestarted(std::uint64_t origins);
void reportRefused(std::uint64_t frames);
void reportSlowConsumer();
void reportLinkError(std::string_view what);

}  // namespace quorvel
