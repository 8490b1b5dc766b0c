#pragma once
// A set of sockets for poll(2) or WSAPoll, which take an array of entries and
// look at every one on every wait: the portable multiplexer. Entry 0 is kept
// for the wake channel. Removal moves the last entry into the freed place, so
// that it costs the same at any size.

#include "platform/watch.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace quorvel {

template <typename Entry, typename Handle>
struct PollSet {
    std::vector<Entry> entries;
    std::vector<void*> keys;
    std::unordered_map<Handle, std::size_t> places;

    // False for a socket the set has already: its place is its own.
    bool add(Handle s, short interest, void* key) {
        if (!places.emplace(s, entries.size()).second) return false;
        Entry entry{};
        entry.fd = s;
        entry.events = interest;
        entries.push_back(entry);
        keys.push_back(key);
        return true;
    }

    // False for a socket the set does not have.
    bool change(Handle s, short interest) {
        auto found = places.find(s);
        if (found == places.end()) return false;
        entries[found->second].events = interest;
        return true;
    }

    // After a poll: the sockets that have something, as events, at most
    // capacity of them; entry 0, the wake channel, is left to the caller.
    int report(SocketEvent* events, int capacity, short readableMask, short writableMask) const {
        int filled = 0;
        for (std::size_t i = 1; i < entries.size() && filled < capacity; ++i) {
            short revents = entries[i].revents;
            if (revents == 0) continue;
            events[filled++] = SocketEvent{keys[i], (revents & readableMask) != 0, (revents & writableMask) != 0};
        }
        return filled;
    }

    void remove(Handle s) {
        auto found = places.find(s);
        if (found == places.end()) return;
        std::size_t place = found->second;
        places.erase(found);
        if (place != entries.size() - 1) {
            entries[place] = entries.back();
            keys[place] = keys.back();
            places[static_cast<Handle>(entries[place].fd)] = place;
        }
        entries.pop_back();
        keys.pop_back();
    }
};

}  // namespace quorvel
