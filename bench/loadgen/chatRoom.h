#pragma once
// A room of clients that chat: connected, each read on the receivers'
// threads, and served once the first of them has had a check text through.

#include "connecting.h"
#include "options.h"
#include "receivers.h"
#include "texts.h"

#include <chrono>
#include <vector>

namespace loadgen {

// Connects options.clients clients with a book of rounds texts each, and
// once they are served runs measure(chat, receivers, book); then closes them.
template <typename Measure>
void withChatRoom(const Options& options, const sockaddr_in& server, int rounds, Measure measure) {
    using namespace std::chrono_literals;
    std::vector<int> chat = connectClients(server, options.clients);
    if (connectedAll(chat, static_cast<std::size_t>(options.clients))) {
        TextBook book = makeTextBook(options.clients, rounds);
        Receivers receivers;
        for (int fd : chat) addStream(receivers, fd, true);
        startReceivers(receivers, book, receiverThreadCount(options), Clock::now() + 90s);
        // The check's sender gets no copy of its own text.
        if (awaitServed(chat[0], receivers, options.clients - 1, 15s)) measure(chat, receivers, book);
        stopReceivers(receivers);
    }
    closeAll(chat);
}

}  // namespace loadgen
