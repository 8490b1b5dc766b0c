#include "receivers.h"

#include "connecting.h"
#include "output.h"
#include "transport.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t ReadSize = 64 * 1024;

// The key indexes the thread's tally. A text that does not parse, or that the book gives a
// negative key, is counted as bad and does not advance the texts counter that awaitTexts watches.
void recordText(Receivers& receivers, Tally& tally, const char* bytes, long long arrivalNs) {
    Text text;
    long long key = parseText(bytes, text) ? textKey(*receivers.book, text) : -1;
    if (key < 0) {
        ++tally.badTexts;
        return;
    }
    std::size_t place = static_cast<std::size_t>(key);
    ++tally.reached[place];
    tally.lastArrivalNs[place] = std::max(tally.lastArrivalNs[place], arrivalNs);
    receivers.texts.fetch_add(1, std::memory_order_relaxed);
}

void takeLooseBytes(const Receivers& receivers, Stream& stream, const char* bytes, std::size_t length) {
    if (receivers.blastAlphabets != nullptr) tallyBlast(*receivers.blastAlphabets, stream.blast, bytes, length);
}

// Works across reads, as a text may be split anywhere: if a read ends halfway through one,
// textFill keeps the half, and the next read fills the rest before it looks for a mark again.
// Loose bytes therefore must not contain TextMark, or the TextSize bytes from there on would be
// taken for a text.
void takeBytes(Receivers& receivers, Stream& stream, Tally& tally, const char* bytes, std::size_t length,
               long long arrivalNs) {
    long long loose = 0;
    std::size_t at = 0;
    while (at < length) {
        if (stream.textFill == 0) {
            const void* mark = std::memchr(bytes + at, TextMark, length - at);
            std::size_t looseEnd =
                mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(mark) - bytes) : length;
            takeLooseBytes(receivers, stream, bytes + at, looseEnd - at);
            loose += static_cast<long long>(looseEnd - at);
            at = looseEnd;
            if (at == length) break;
        }
        std::size_t take = std::min(TextSize - stream.textFill, length - at);
        std::memcpy(stream.text + stream.textFill, bytes + at, take);
        stream.textFill += take;
        at += take;
        if (stream.textFill == TextSize) {
            recordText(receivers, tally, stream.text, arrivalNs);
            stream.textFill = 0;
        }
    }
    // Added once per read, not per run of loose bytes, to keep atomic operations few.
    if (loose > 0) stream.looseBytes.fetch_add(loose, std::memory_order_relaxed);
}

// What the stream waits for next: the socket readable, or writable while its
// transport has to send before it reads on; nothing once it has ended.
void awaitNext(Stream& stream, std::size_t index, ReadNext next, int watchSet) {
    if (next == ReadNext::Ended) {
        // The descriptor is only unwatched here, since an ended socket would keep waking epoll;
        // closing it is left to the owner of the descriptors.
        epoll_ctl(watchSet, EPOLL_CTL_DEL, stream.fd, nullptr);
        stream.closed.store(true);
        return;
    }
    bool writable = next == ReadNext::AwaitWritable;
    // Spares a system call when nothing changes. The flag starts as false, which matches the
    // EPOLLIN that receiveLoop registers.
    if (writable == stream.awaitsWritable) return;
    epoll_event event{};
    event.events = writable ? EPOLLOUT : EPOLLIN;
    event.data.u64 = index;
    epoll_ctl(watchSet, EPOLL_CTL_MOD, stream.fd, &event);
    stream.awaitsWritable = writable;
}

void readStream(Receivers& receivers, std::size_t index, Tally& tally, int watchSet, std::vector<char>& buffer) {
    Stream& stream = *receivers.streams[index];
    ReadOutcome outcome;
    do {
        outcome = transportOf(stream.fd).receive(stream.fd, buffer.data(), buffer.size());
        if (outcome.bytes > 0 && stream.counted) {
            takeBytes(receivers, stream, tally, buffer.data(), outcome.bytes, nowNs());
        }
    } while (outcome.next == ReadNext::ReadAgain && !receivers.stopping.load());
    awaitNext(stream, index, outcome.next, watchSet);
}

void receiveLoop(Receivers& receivers, int threadIndex, int threadCount, Clock::time_point deadline) {
    int watchSet = epoll_create1(EPOLL_CLOEXEC);
    if (watchSet < 0) return;
    // Streams are dealt out in turn: of 3 threads, thread 1 takes streams 1, 4, 7 and so on. No
    // two threads share one.
    for (std::size_t i = static_cast<std::size_t>(threadIndex); i < receivers.streams.size();
         i += static_cast<std::size_t>(threadCount)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(watchSet, EPOLL_CTL_ADD, receivers.streams[i]->fd, &event);
    }
    Tally& tally = receivers.tallies[static_cast<std::size_t>(threadIndex)];
    std::vector<char> buffer(ReadSize);
    std::vector<epoll_event> events(256);
    while (!receivers.stopping.load() && Clock::now() < deadline) {
        // The timeout of 20 ms lets a thread without traffic notice stopping and the deadline. A
        // failed wait returns -1, and the loop below then does nothing.
        int count = epoll_wait(watchSet, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < count; ++i) {
            readStream(receivers, static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64), tally,
                       watchSet, buffer);
        }
    }
    close(watchSet);
}

int countedStreamsWithAtLeast(const Receivers& receivers, long long looseBytes) {
    int count = 0;
    for (const auto& stream : receivers.streams) {
        if (stream->counted && stream->looseBytes.load() >= looseBytes) ++count;
    }
    return count;
}

int closedStreams(const Receivers& receivers) {
    int count = 0;
    for (const auto& stream : receivers.streams) count += stream->closed.load() ? 1 : 0;
    return count;
}

}  // namespace

// Must be done before startReceivers, because the threads walk the vector without a lock. The
// streams are held by pointer since their atomics cannot be moved when the vector grows.
void addStream(Receivers& receivers, int fd, bool counted) {
    auto stream = std::make_unique<Stream>();
    stream->fd = fd;
    stream->counted = counted;
    receivers.streams.push_back(std::move(stream));
}

void startReceivers(Receivers& receivers, const TextBook& book, int threadCount, Clock::time_point deadline) {
    receivers.book = &book;
    // The tallies get their final size before a thread starts, as each thread holds a reference
    // into this vector. The book is kept by pointer and has to outlive the threads.
    receivers.tallies.resize(static_cast<std::size_t>(threadCount));
    for (Tally& tally : receivers.tallies) {
        tally.reached.assign(book.sentNs.size(), 0);
        tally.lastArrivalNs.assign(book.sentNs.size(), 0);
    }
    for (int i = 0; i < threadCount; ++i) {
        receivers.threads.emplace_back(receiveLoop, std::ref(receivers), i, threadCount, deadline);
    }
}

void stopReceivers(Receivers& receivers) {
    // The flag is not reset, so the same Receivers cannot be started again.
    receivers.stopping.store(true);
    for (std::thread& thread : receivers.threads) thread.join();
    receivers.threads.clear();
}

Tally mergedTally(const Receivers& receivers) {
    Tally merged;
    merged.reached.assign(receivers.book->sentNs.size(), 0);
    merged.lastArrivalNs.assign(receivers.book->sentNs.size(), 0);
    for (const Tally& tally : receivers.tallies) {
        for (std::size_t i = 0; i < merged.reached.size(); ++i) {
            // A text's receivers may be spread over threads: 3 seen by one and 4 by another make
            // 7, and the latest arrival of all counts.
            merged.reached[i] += tally.reached[i];
            merged.lastArrivalNs[i] = std::max(merged.lastArrivalNs[i], tally.lastArrivalNs[i]);
        }
        merged.badTexts += tally.badTexts;
    }
    return merged;
}

std::vector<long long> looseBytesNow(const Receivers& receivers) {
    std::vector<long long> counts;
    for (const auto& stream : receivers.streams) {
        if (stream->counted) counts.push_back(stream->looseBytes.load());
    }
    return counts;
}

// Both lists must have the same streams in the same order. Counters only grow, so -1 can stand for
// no value yet, and it is the result when there are no streams: a baseline of 100 and 100 against
// 400 and 250 gives 150.
long long fewestGained(const std::vector<long long>& baseline, const std::vector<long long>& now) {
    long long fewest = -1;
    for (std::size_t i = 0; i < now.size(); ++i) {
        long long gained = now[i] - baseline[i];
        fewest = fewest < 0 ? gained : std::min(fewest, gained);
    }
    return fewest;
}

bool awaitServed(int senderFd, const Receivers& receivers, int expected, std::chrono::seconds patience) {
    Clock::time_point deadline = Clock::now() + patience;
    int served = 0;
    // A round sends the check text again and polls for up to a second, since a client taken in
    // late has missed the earlier ones. The text arrives as loose bytes and may come more than
    // once, so later measurements of loose bytes need a baseline.
    for (int round = 0; round < 60 && Clock::now() < deadline; ++round) {
        if (!sendWhole(senderFd, CheckText, CheckTextSize, deadline)) break;
        Clock::time_point roundEnd = std::min(deadline, Clock::now() + 1s);
        for (int poll = 0; poll < 200 && Clock::now() < roundEnd; ++poll) {
            served = countedStreamsWithAtLeast(receivers, static_cast<long long>(CheckTextSize));
            if (served >= expected) break;
            // One closed stream ends the wait, because the result would be false even if enough
            // others were served.
            if (closedStreams(receivers) > 0) break;
            std::this_thread::sleep_for(5ms);
        }
        if (served >= expected || closedStreams(receivers) > 0) break;
    }
    report("servedClients", static_cast<long long>(served));
    report("closedClients", static_cast<long long>(closedStreams(receivers)));
    report("served", static_cast<long long>(served >= expected && closedStreams(receivers) == 0 ? 1 : 0));
    return served >= expected && closedStreams(receivers) == 0;
}

void awaitTexts(const Receivers& receivers, long long target, std::chrono::milliseconds quietLimit,
                std::chrono::seconds cap) {
    Clock::time_point end = Clock::now() + cap;
    long long seen = receivers.texts.load();
    Clock::time_point lastProgress = Clock::now();
    for (int poll = 0; poll < 100000 && Clock::now() < end && seen < target; ++poll) {
        std::this_thread::sleep_for(5ms);
        long long now = receivers.texts.load();
        if (now != seen) {
            seen = now;
            // The quiet limit runs from the last new text, or from the call if none has come; the
            // cap holds even while texts trickle in.
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > quietLimit) {
            break;
        }
    }
}

bool awaitLooseBytes(const Receivers& receivers, const std::vector<long long>& baseline, long long target,
                     std::chrono::milliseconds quietLimit, std::chrono::seconds cap) {
    Clock::time_point end = Clock::now() + cap;
    std::vector<long long> seen = looseBytesNow(receivers);
    Clock::time_point lastProgress = Clock::now();
    for (int poll = 0; poll < 100000 && Clock::now() < end; ++poll) {
        std::vector<long long> now = looseBytesNow(receivers);
        // Success depends on the slowest client, while progress below is a change in any of them:
        // one stalled client does not end the wait early as long as others still receive.
        if (fewestGained(baseline, now) >= target) return true;
        if (now != seen) {
            seen = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > quietLimit) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace loadgen
