#include "console/timeStamp.h"

#include <cstdint>

namespace quorvel {
namespace {

constexpr std::int64_t MillisecondsPerDay = 86'400'000;

struct CivilDate {
    std::int64_t year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

// The proleptic Gregorian date of a day counted from 1970-01-01. The
// calendar repeats every 400 years (146,097 days); counted from a 1 March,
// the leap day is the last of its year, so the months fall in a fixed
// pattern of 153 days per five months.
CivilDate civilDate(std::int64_t days) {
    const std::int64_t fromMarch = days + 719'468;  // days since 0000-03-01
    const std::int64_t era = (fromMarch >= 0 ? fromMarch : fromMarch - 146'096) / 146'097;
    const std::int64_t dayOfEra = fromMarch - era * 146'097;  // 0 to 146,096
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from 1 March
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;                                // 0 to 11
    CivilDate date;
    date.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    date.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

void appendDigits(std::string& out, std::int64_t value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void appendTimeStamp(std::string& out, std::chrono::system_clock::time_point when) {
    // Floored, never rounded up; a time before 1970 falls on its own day too.
    const std::int64_t milliseconds = std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
    std::int64_t days = milliseconds / MillisecondsPerDay;
    std::int64_t ofDay = milliseconds % MillisecondsPerDay;
    if (ofDay < 0) {
        ofDay += MillisecondsPerDay;
        --days;
    }
    const CivilDate date = civilDate(days);
    appendDigits(out, date.year, 4);
    out.push_back('-');
    appendDigits(out, date.month, 2);
    out.push_back('-');
    appendDigits(out, date.day, 2);
    out.push_back('T');
    appendDigits(out, ofDay / 3'600'000, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 60'000 % 60, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 1'000 % 60, 2);
    out.push_back('.');
    appendDigits(out, ofDay % 1'000, 3);
    out.append("Z ");
}

}  // namespace quorvel
