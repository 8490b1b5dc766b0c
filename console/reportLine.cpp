#include "console/reportLine.h"

#include "console/displayText.h"
#include "console/timeStamp.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

// Made once and never destroyed: the writer thread may still be waiting on
// them while the process ends.
struct Console {
    std::mutex lock;
    std::condition_variable lineQueued;    // the writer waits for lines
    std::condition_variable batchWritten;  // drainConsole waits for the writer
    std::string line;     // the line being written, before the writer runs
    std::string queued;   // whole lines waiting for the writer
    std::string notes;    // whole lines for standard error
    std::size_t notesAt = 0;  // how much of queued was made before the first note
    bool writerRunning = false;
    bool writerWaiting = false;     // the writer waits for lineQueued
    bool writing = false;           // the writer is out with a batch
    std::uint64_t droppedLines = 0; // since the console last took output
    std::uint64_t droppedInAll = 0; // since the start
    std::uint64_t linesOut = 0;     // in the batch the writer is out with
    bool stamped = false;           // each line begins with the time it was made
    bool stopped = false;           // no more lines are taken
};

Console& console() {
    static Console& state = *new Console;
    return state;
}

// Notes are a few hints in a run: past this, one that comes is left out.
constexpr std::size_t NotesLimit = 16 * 1024;

// One write of whole lines. A console that has gone (a closed pipe) fails
// the write; what it would have shown is lost, and nothing else happens.
void writeOut(std::string_view bytes) {
    // Full buffering with a buffer larger than any line: the flush below is
    // then the one write of a line.
    static const bool buffered = std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16) == 0;
    (void)buffered;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    if (std::ferror(stdout)) std::clearerr(stdout);
}

void writeNotes(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    if (std::ferror(stderr)) std::clearerr(stderr);
}

using Clock = std::chrono::system_clock;

// When a line is made, read only when it is to be stamped.
Clock::time_point madeNow(const Console& state) {
    return state.stamped ? Clock::now() : Clock::time_point{};
}

void beginLine(const Console& state, std::string& out, Clock::time_point made) {
    if (state.stamped) appendTimeStamp(out, made);
}

void appendDropNote(Console& state, std::string& out, Clock::time_point made) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, state.droppedLines).ptr;
    beginLine(state, out, made);
    out.append("Console output dropped: ");
    out.append(digits, static_cast<std::size_t>(end - digits));
    out.append(" lines\n");
    state.droppedLines = 0;
}

// Puts one line, as fill appends it, on its way: written at once before the
// writer runs, queued after. A line that does not fit the queue is dropped
// and counted; the first one that fits again comes after the note of how
// many were lost. The time is read under the lock, so that the stamps of
// lines in a row never go back while the clock does not.
template <typename Fill>
void submitLine(Fill fill) {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.stopped) return;
    const Clock::time_point made = madeNow(state);
    if (!state.writerRunning) {
        state.line.clear();
        beginLine(state, state.line, made);
        fill(state.line);
        state.line.push_back('\n');
        writeOut(state.line);
        return;
    }
    const std::size_t start = state.queued.size();
    beginLine(state, state.queued, made);
    fill(state.queued);
    state.queued.push_back('\n');
    if (state.queued.size() > ConsoleBacklogLimit) {
        state.queued.resize(start);
        ++state.droppedLines;
        ++state.droppedInAll;
        return;
    }
    if (state.droppedLines > 0) {
        std::string note;
        appendDropNote(state, note, made);
        state.queued.insert(start, note);
    }
    // A writer that is out with a batch looks at the queue when it is back.
    if (state.writerWaiting) state.lineQueued.notify_one();
}

std::uint64_t linesIn(const std::string& bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

void writeQueuedLines() {
    Console& state = console();
    std::string batch, notes;
    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        state.writerWaiting = true;
        state.lineQueued.wait(guard, [&] {
            return !state.queued.empty() || state.droppedLines > 0 || !state.notes.empty();
        });
        state.writerWaiting = false;
        // Nothing queued but lines lost: the console has just taken the last
        // batch, so it takes output again.
        if (state.queued.empty() && state.droppedLines > 0) appendDropNote(state, state.queued, madeNow(state));
        batch.swap(state.queued);
        notes.swap(state.notes);
        const std::size_t notesAt = std::min(state.notesAt, batch.size());
        state.writing = true;
        state.linesOut = linesIn(batch);
        guard.unlock();
        // The notes between the lines made before and after them.
        if (notesAt > 0) writeOut(std::string_view(batch).substr(0, notesAt));
        if (!notes.empty()) writeNotes(notes);
        if (batch.size() > notesAt) writeOut(std::string_view(batch).substr(notesAt));
        batch.clear();
        notes.clear();
        guard.lock();
        state.writing = false;
        state.linesOut = 0;
        state.batchWritten.notify_all();
    }
}

}  // namespace

void writeReportLine(std::initializer_list<std::string_view> pieces) {
    submitLine([&](std::string& out) {
        for (std::string_view piece : pieces) out.append(piece);
    });
}

void writeErrorLine(std::string_view prefix, std::int32_t code) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
    writeReportLine({prefix, std::string_view(digits, static_cast<std::size_t>(end - digits))});
}

void writeTextLine(std::string_view tag, std::string_view receivedText) {
    submitLine([&](std::string& out) {
        out.append(tag);
        appendDisplayText(out, receivedText);
    });
}

void writeNote(std::string_view line) {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.stopped) return;
    std::string& out = state.writerRunning ? state.notes : state.line;
    if (!state.writerRunning) out.clear();
    if (out.size() + line.size() >= NotesLimit) return;
    if (state.writerRunning && out.empty()) state.notesAt = state.queued.size();
    out.append(line);
    out.push_back('\n');
    if (!state.writerRunning) {
        writeNotes(out);
        return;
    }
    if (state.writerWaiting) state.lineQueued.notify_one();
}

void stampReportLines(bool on) {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    state.stamped = on;
}

bool startConsoleWriter() {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.writerRunning) return true;
    try {
        std::thread(writeQueuedLines).detach();
    } catch (const std::system_error&) {
        return false;
    }
    state.writerRunning = true;
    return true;
}

bool drainConsole(std::chrono::milliseconds patience) {
    Console& state = console();
    std::unique_lock<std::mutex> guard(state.lock);
    return state.batchWritten.wait_for(guard, patience, [&] {
        return !state.writerRunning ||
               (state.queued.empty() && state.notes.empty() && !state.writing && state.droppedLines == 0);
    });
}

void stopTakingLines() {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    state.stopped = true;
}

std::uint64_t linesNotWritten() {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    return linesIn(state.queued) + state.linesOut + state.droppedLines;
}

std::uint64_t linesDroppedInAll() {
    Console& state = console();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.droppedInAll;
}

}  // namespace quorvel
