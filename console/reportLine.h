#pragma once
// Report lines: the operator's only view of the server. Each line comes out
// whole and in the order it was made, and lines of different threads never run
// into each other.
//
// Until startConsoleWriter runs, a line is written and flushed by the thread
// that makes it. From then on lines are queued and a thread of the console's
// own writes them, so that a console that does not take output (a paused
// pager, a terminal in selection mode, a full pipe) never holds up the relay
// or the accept loop. While it does not, lines wait in a bounded buffer; past
// it they are dropped and counted, and once the console takes output again
// one line says how many: "Console output dropped: " and the count, and
// " lines".
//
// With stamps on (--timestamps), every line, the drop note too, begins with
// the time it was made, in the form of console/timeStamp.h; the time is read
// when the line is made, not when the console's thread writes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quorvel {

// The most queued for a console that does not keep up: about eight thousand
// lines of chat.
constexpr std::size_t ConsoleBacklogLimit = std::size_t{1} << 20;

void writeReportLine(std::initializer_list<std::string_view> pieces);

// A fixed prefix, which ends in ": ", and an error number in decimal.
void writeErrorLine(std::string_view prefix, std::int32_t code);

// A text a client sent, in the form that is safe to show on a terminal,
// after a tag of the server's own, written as it is (console/textLine.h says
// which; empty: the text is a line of its own).
void writeTextLine(std::string_view tag, std::string_view receivedText);

// A line of the server's own for standard error rather than the console: a
// hint to the operator, such as why it cannot listen. It goes out after the
// report lines made before it, and once the console's thread runs, through
// that thread, so that a standard error that takes nothing holds up no one.
void writeNote(std::string_view line);

// Stamps every line made from now on with the time, or no longer; off until
// called. Turned on before start-up, so that the first line has its stamp.
void stampReportLines(bool on);

// Hands the writing of lines to the console's own thread. False when the
// thread cannot be made; lines are then written as before.
bool startConsoleWriter();

// Waits until every line made so far has been written, or patience has run
// out (a console that takes nothing must not keep the process from ending).
// True when everything was written.
bool drainConsole(std::chrono::milliseconds patience);

// The server is stopping: lines made from now on are not taken. Those made
// before still go out.
void stopTakingLines();

// The lines made that the console has not been seen to take: those queued,
// those of the batch being written and those dropped.
std::uint64_t linesNotWritten();

// Every line dropped since the start, for a console that did not take them.
std::uint64_t linesDroppedInAll();

}  // namespace quorvel
