#pragma once
// The lines of a server run with --timestamps: when each was made, by the
// server's own clock, and the line as it would be without the option.

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace quorvel::testing {

// A line of --timestamps: the time it was made and the line as it would be
// without the option.
struct StampedLine {
    std::chrono::system_clock::time_point made;
    std::string rest;
};

// The one form taken: "2026-12-20T15:04:05.123Z " and the line, every field
// in its range.
inline std::optional<StampedLine> stamped(const std::string& line) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.*))");
    std::smatch parts;
    if (!std::regex_match(line, parts, form)) return std::nullopt;
    auto field = [&](int i) { return std::stoi(parts[i].str()); };
    std::tm calendar{};
    calendar.tm_year = field(1) - 1900;
    calendar.tm_mon = field(2) - 1;
    calendar.tm_mday = field(3);
    calendar.tm_hour = field(4);
    calendar.tm_min = field(5);
    calendar.tm_sec = field(6);
    const std::tm asWritten = calendar;
    const std::time_t seconds = timegm(&calendar);
    // timegm carries fields out of their range over into the next: a stamp
    // that names no real time comes back changed.
    if (calendar.tm_year != asWritten.tm_year || calendar.tm_mon != asWritten.tm_mon ||
        calendar.tm_mday != asWritten.tm_mday || calendar.tm_hour != asWritten.tm_hour ||
        calendar.tm_min != asWritten.tm_min || calendar.tm_sec != asWritten.tm_sec) {
        return std::nullopt;
    }
    const auto made = std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(field(7));
    return StampedLine{made, parts[8].str()};
}

inline bool stampedAs(const std::string& line, const std::string& rest) {
    auto parsed = stamped(line);
    return parsed && parsed->rest == rest;
}

}  // namespace quorvel::testing
