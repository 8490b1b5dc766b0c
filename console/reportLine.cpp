#include "console/reportLine.h"

#include "console/displayText.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel {
namespace {

std::mutex consoleLock;
std::string line;  // guarded by consoleLock; kept to save an allocation per line

// Called with consoleLock held, after line has been filled.
void writeLine() {
    // Full buffering with a buffer larger than any line: the flush below is
    // then the one write of the line.
    static const bool buffered = std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16) == 0;
    (void)buffered;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void writeReportLine(std::initializer_list<std::string_view> pieces) {
    std::lock_guard<std::mutex> lock(consoleLock);
    line.clear();
    for (std::string_view piece : pieces) line.append(piece);
    writeLine();
}

void writeErrorLine(std::string_view prefix, std::int32_t code) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
    writeReportLine({prefix, std::string_view(digits, static_cast<std::size_t>(end - digits))});
}

void writeTextLine(std::string_view receivedText) {
    std::lock_guard<std::mutex> lock(consoleLock);
    line.clear();
    appendDisplayText(line, receivedText);
    writeLine();
}

}  // namespace quorvel
