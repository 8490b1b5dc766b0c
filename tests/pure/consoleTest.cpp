// The console's pure parts: the display form of a text, address text, UTF-16
// conversion, time stamps and the form of report lines.

#include "console/addressText.h"
#include "console/displayText.h"
#include "console/reportLine.h"
#include "console/textLine.h"
#include "console/timeStamp.h"
#include "platform/utf8.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

std::string shown(std::string_view text) {
    std::string out;
    appendDisplayText(out, text);
    return out;
}

struct DisplayCase {
    std::string text;
    std::string shown;
};

class DisplayText : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayText, showsTheTextSafely) {
    EXPECT_EQ(shown(GetParam().text), GetParam().shown);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayText,
    ::testing::Values(
        // line ends
        DisplayCase{"hello\n", "hello"}, DisplayCase{"hello\r\n", "hello"}, DisplayCase{"", ""},
        DisplayCase{"\n", ""}, DisplayCase{"hello\r", "hello\\x0d"}, DisplayCase{"a\nb", "a\\x0ab"},
        DisplayCase{"a\n\n", "a\\x0a"}, DisplayCase{"a\r\n\r\n", "a\\x0d\\x0a"}, DisplayCase{"a\n\r", "a\\x0a\\x0d"},
        // a forged report line stays on the text's own line
        DisplayCase{"hi\nClient connected: 10.0.0.1\n", "hi\\x0aClient connected: 10.0.0.1"},
        // controls
        DisplayCase{"\x1b[31mred", "\\x1b[31mred"}, DisplayCase{"tab\there", "tab\there"},
        DisplayCase{"\x7f", "\\x7f"}, DisplayCase{"\x01\x1f", "\\x01\\x1f"}, DisplayCase{"\b", "\\x08"},
        DisplayCase{" ~", " ~"},
        // well-formed UTF-8
        DisplayCase{"caf\xc3\xa9", "caf\xc3\xa9"}, DisplayCase{"\xe2\x82\xac", "\xe2\x82\xac"},
        DisplayCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, DisplayCase{"\xc2\xa0", "\xc2\xa0"},
        DisplayCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // C1 controls, U+0080 to U+009F
        DisplayCase{"\xc2\x80", "\\xc2\\x80"}, DisplayCase{"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        // malformed: lone continuation, truncated, overlong, surrogate, beyond U+10FFFF, bad leads
        DisplayCase{"\x80", "\\x80"}, DisplayCase{"\xc3", "\\xc3"}, DisplayCase{"\xe2\x82" "a", "\\xe2\\x82a"},
        DisplayCase{"\xc0\xaf", "\\xc0\\xaf"}, DisplayCase{"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        DisplayCase{"\xed\xa0\x80", "\\xed\\xa0\\x80"}, DisplayCase{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        DisplayCase{"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"}, DisplayCase{"\xff\xfe", "\\xff\\xfe"},
        DisplayCase{"\xc3\xa9\xa9", "\xc3\xa9\\xa9"}));

// The bidirectional and invisible format characters would let a client
// reorder or hide what the operator reads: each shows as its bytes escaped,
// and the characters beside each range show as they are.
INSTANTIATE_TEST_SUITE_P(
    FormatCharacters, DisplayText,
    ::testing::Values(
        DisplayCase{"\xe2\x80\x8b", "\\xe2\\x80\\x8b"},                   // U+200B zero width space
        DisplayCase{"a\xe2\x80\x8f" "b", "a\\xe2\\x80\\x8f" "b"},               // U+200F right-to-left mark
        DisplayCase{"\xe2\x80\x8a\xe2\x80\x90", "\xe2\x80\x8a\xe2\x80\x90"},  // U+200A, U+2010
        DisplayCase{"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},                   // U+202A left-to-right embedding
        DisplayCase{"evil\xe2\x80\xae" "txt.exe", "evil\\xe2\\x80\\xae" "txt.exe"},  // U+202E right-to-left override
        DisplayCase{"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},  // U+2027, U+202F
        DisplayCase{"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},                   // U+2066 left-to-right isolate
        DisplayCase{"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},                   // U+2069 pop directional isolate
        DisplayCase{"\xe2\x81\x9f\xe2\x81\xb0", "\xe2\x81\x9f\xe2\x81\xb0"},  // U+205F, U+2070
        DisplayCase{"\xef\xbb\xbf" "hi", "\\xef\\xbb\\xbf" "hi"},               // U+FEFF byte order mark
        DisplayCase{"\xef\xbb\xbe\xef\xbc\x80", "\xef\xbb\xbe\xef\xbc\x80"}));  // U+FEFE, U+FF00

// The rest of Unicode's invisible and bidirectional controls, the line and
// paragraph separators, and the interlinear annotation controls, which hide
// the text between them; the characters beside them show as they are.
INSTANTIATE_TEST_SUITE_P(
    InvisibleCharacters, DisplayText,
    ::testing::Values(
        DisplayCase{"\xc2\xad", "\\xc2\\xad"},                    // U+00AD soft hyphen
        DisplayCase{"\xcd\x8f", "\\xcd\\x8f"},                    // U+034F combining grapheme joiner
        DisplayCase{"\xd8\x9c", "\\xd8\\x9c"},                    // U+061C Arabic letter mark
        DisplayCase{"\xe1\x85\x9f", "\\xe1\\x85\\x9f"},            // U+115F Hangul choseong filler
        DisplayCase{"\xe1\x9e\xb4", "\\xe1\\x9e\\xb4"},            // U+17B4 Khmer vowel inherent aq
        DisplayCase{"\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},            // U+180E Mongolian vowel separator
        DisplayCase{"one\xe2\x80\xa8two", "one\\xe2\\x80\\xa8two"},  // U+2028 line separator
        DisplayCase{"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},            // U+2029 paragraph separator
        DisplayCase{"\xe2\x81\xa0", "\\xe2\\x81\\xa0"},            // U+2060 word joiner
        DisplayCase{"\xe2\x81\xa4", "\\xe2\\x81\\xa4"},            // U+2064 invisible plus
        DisplayCase{"\xe2\x81\xa5", "\\xe2\\x81\\xa5"},            // U+2065, unassigned
        DisplayCase{"\xe2\x81\xaa", "\\xe2\\x81\\xaa"},            // U+206A inhibit symmetric swapping
        DisplayCase{"\xe2\x81\xaf", "\\xe2\\x81\\xaf"},            // U+206F nominal digit shapes
        DisplayCase{"\xe3\x85\xa4", "\\xe3\\x85\\xa4"},            // U+3164 Hangul filler
        DisplayCase{"\xef\xb8\x8f", "\\xef\\xb8\\x8f"},            // U+FE0F variation selector-16
        DisplayCase{"\xef\xbe\xa0", "\\xef\\xbe\\xa0"},            // U+FFA0 halfwidth Hangul filler
        DisplayCase{"\xef\xbf\xb0", "\\xef\\xbf\\xb0"},            // U+FFF0, unassigned
        DisplayCase{"a\xef\xbf\xb9" "b\xef\xbf\xba" "c\xef\xbf\xbb",  // U+FFF9 to U+FFFB interlinear annotation
                    "a\\xef\\xbf\\xb9" "b\\xef\\xbf\\xba" "c\\xef\\xbf\\xbb"},
        DisplayCase{"\xf0\x9b\xb2\xa0", "\\xf0\\x9b\\xb2\\xa0"},    // U+1BCA0 shorthand format letter overlap
        DisplayCase{"\xf0\x9d\x85\xb3", "\\xf0\\x9d\\x85\\xb3"},    // U+1D173 musical symbol begin beam
        DisplayCase{"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},    // U+E0001 language tag
        DisplayCase{"\xf3\xa0\x81\x81", "\\xf3\\xa0\\x81\\x81"},    // U+E0041 tag Latin capital letter A
        DisplayCase{"\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},    // U+E007F cancel tag
        DisplayCase{"\xf3\xa0\x84\x80", "\\xf3\\xa0\\x84\\x80"},    // U+E0100 variation selector-17
        DisplayCase{"\xf3\xa0\xbf\xbf", "\\xf3\\xa0\\xbf\\xbf"},    // U+E0FFF, unassigned
        DisplayCase{"\xc2\xac\xc2\xae", "\xc2\xac\xc2\xae"},                  // U+00AC, U+00AE
        DisplayCase{"\xcd\x8e\xcd\x90", "\xcd\x8e\xcd\x90"},                  // U+034E, U+0350
        DisplayCase{"\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},                  // U+061B, U+061D
        DisplayCase{"\xe3\x85\xa3\xe3\x85\xa5", "\xe3\x85\xa3\xe3\x85\xa5"},  // U+3163, U+3165
        DisplayCase{"\xef\xb7\xbf\xef\xb8\x90", "\xef\xb7\xbf\xef\xb8\x90"},  // U+FDFF, U+FE10
        DisplayCase{"\xef\xbf\xaf\xef\xbf\xbc", "\xef\xbf\xaf\xef\xbf\xbc"},  // U+FFEF, U+FFFC
        DisplayCase{"\xf3\x9f\xbf\xbf\xf3\xa1\x80\x80", "\xf3\x9f\xbf\xbf\xf3\xa1\x80\x80"}));  // U+DFFFF, U+E1000

// A client's backslash is escaped too, so that no text can show an escape
// the server did not make.
INSTANTIATE_TEST_SUITE_P(
    Backslash, DisplayText,
    ::testing::Values(DisplayCase{"\\", "\\x5c"}, DisplayCase{"C:\\temp\\", "C:\\x5ctemp\\x5c"},
                      DisplayCase{"\\x1b", "\\x5cx1b"},
                      // the 12 characters that would read as an escaped U+202E
                      DisplayCase{"\\xe2\\x80\\xae", "\\x5cxe2\\x5cx80\\x5cxae"},
                      DisplayCase{"\\\\\n", "\\x5c\\x5c"}, DisplayCase{"\\\x1b", "\\x5c\\x1b"}));

// Every code point that Unicode's own data files (Debian's unicode-data)
// give the properties Bidi_Control or Default_Ignorable_Code_Point, with the
// few the display form adds, is escaped, and no other one above U+009F: the
// table in displayText.cpp is that set, no more and no less.
constexpr const char* UnicodeDataFolder = "/usr/share/unicode";
constexpr char32_t LastCodePoint = 0x10FFFF;

// Marks the code points that a file of the Unicode Character Database gives
// the property: lines "0000..0000 ; Property # comment" or "0000 ; Property".
// False when the file cannot be read.
bool markProperty(const std::string& fileName, const std::string& property, std::vector<bool>& marked) {
    std::ifstream file(std::string(UnicodeDataFolder) + "/" + fileName);
    if (!file) return false;
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        std::size_t semicolon = line.find(';');
        if (semicolon == std::string::npos) continue;
        std::string name = line.substr(semicolon + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name != property) continue;
        unsigned long first = std::stoul(line, nullptr, 16);
        std::size_t dots = line.find("..");
        unsigned long last = dots < semicolon ? std::stoul(line.substr(dots + 2), nullptr, 16) : first;
        for (unsigned long code = first; code <= last && code <= LastCodePoint; ++code) marked[code] = true;
    }
    return true;
}

std::string utf8Of(char32_t code) {
    std::string bytes;
    appendUtf8(bytes, code);
    return bytes;
}

std::string escapedBytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) out += std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
    return out;
}

TEST(DisplayText, escapesExactlyUnicodesBidiControlsAndDefaultIgnorablesWithTheSeparatorsAndAnnotations) {
    std::vector<bool> bidiControl(LastCodePoint + 1), ignorable(LastCodePoint + 1);
    ASSERT_TRUE(markProperty("PropList.txt", "Bidi_Control", bidiControl))
        << UnicodeDataFolder << "/PropList.txt: install unicode-data (scripts/install-deps.sh tests)";
    ASSERT_TRUE(markProperty("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point", ignorable))
        << UnicodeDataFolder << "/DerivedCoreProperties.txt: install unicode-data (scripts/install-deps.sh tests)";
    // The files were read as meant: the sets hold what they are known to.
    EXPECT_TRUE(bidiControl[0x202E] && bidiControl[0x061C] && !bidiControl[0x200B]);
    EXPECT_TRUE(ignorable[0x00AD] && ignorable[0xE0001] && ignorable[0xE0FFF] && !ignorable[0xE1000]);
    std::size_t escaped = 0;
    for (char32_t code = 0xA0; code <= LastCodePoint; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;  // surrogates are no characters
        const bool added = code == 0x2028 || code == 0x2029 || (code >= 0xFFF9 && code <= 0xFFFB);
        const bool toEscape = bidiControl[code] || ignorable[code] || added;
        const std::string bytes = utf8Of(code);
        const std::string expected = toEscape ? escapedBytes(bytes) : bytes;
        if (shown(bytes) != expected) ADD_FAILURE() << "U+" << std::hex << std::uppercase << code;
        escaped += toEscape;
    }
    // Unicode 15: 4,174 default ignorables (its 12 Bidi_Control among them)
    // and the five added; the sets never lose a member.
    EXPECT_GE(escaped, 4179u);
}

// A UTC time to the millisecond, as a time point of the system clock.
std::chrono::system_clock::time_point utcMilliseconds(std::int64_t milliseconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

std::string stampOf(std::chrono::system_clock::time_point when) {
    std::string out;
    appendTimeStamp(out, when);
    return out;
}

TEST(TimeStamp, isIso8601InUtcToTheMillisecondWithABlankAfter) {
    struct Case {
        std::int64_t milliseconds;
        std::string stamp;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z "},
        {-1, "1969-12-31T23:59:59.999Z "},
        {951'868'799'999, "2000-02-29T23:59:59.999Z "},
        {951'868'800'000, "2000-03-01T00:00:00.000Z "},
        {1'797'779'045'123, "2026-12-20T15:04:05.123Z "},
        {2'147'483'648'000, "2038-01-19T03:14:08.000Z "},
        {4'107'542'399'999, "2100-02-28T23:59:59.999Z "},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z "},
        {-2'203'891'200'000, "1900-03-01T00:00:00.000Z "},
    };
    for (const Case& c : cases) EXPECT_EQ(stampOf(utcMilliseconds(c.milliseconds)), c.stamp) << c.milliseconds;
    // Cut, not rounded: 999.9 ms into a second is still that second.
    EXPECT_EQ(stampOf(utcMilliseconds(999) + std::chrono::microseconds(900)), "1970-01-01T00:00:00.999Z ");
    EXPECT_EQ(stampOf(utcMilliseconds(0) - std::chrono::microseconds(1)), "1969-12-31T23:59:59.999Z ");
}

TEST(TimeStamp, agreesWithTheCLibraryOnEveryDayFrom1900To2200) {
    const std::int64_t firstDay = -25'567, lastDay = 84'006;  // 1900-01-01, 2199-12-31
    for (std::int64_t day = firstDay; day <= lastDay; ++day) {
        // A different time of each day, so that every hour, minute and second comes up.
        const std::int64_t ofDay = ((day * 7'919'993) % 86'400'000 + 86'400'000) % 86'400'000;
        const std::time_t seconds = static_cast<std::time_t>(day * 86'400 + ofDay / 1000);
        std::tm calendar{};
        ASSERT_NE(gmtime_r(&seconds, &calendar), nullptr);
        char expected[96];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", calendar.tm_year + 1900,
                      calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                      static_cast<int>(ofDay % 1000));
        const std::string stamp = stampOf(utcMilliseconds(day * 86'400'000 + ofDay));
        ASSERT_EQ(stamp, expected) << "day " << day;
        ASSERT_EQ(stamp.size(), TimeStampSize);
    }
}

Endpoint addressOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    return ipv4Endpoint(bytes, 54321);
}

TEST(AddressText, writesTheFourBytesInNetworkOrderWithoutPort) {
    struct Case {
        Endpoint address;
        std::string text;
    };
    const Case cases[] = {
        {addressOf(0, 0, 0, 0), "0.0.0.0"},          {addressOf(255, 255, 255, 255), "255.255.255.255"},
        {addressOf(192, 168, 1, 20), "192.168.1.20"}, {addressOf(10, 0, 0, 5), "10.0.0.5"},
        {addressOf(7, 7, 7, 7), "7.7.7.7"},           {addressOf(127, 0, 100, 9), "127.0.100.9"},
    };
    for (const Case& c : cases) EXPECT_EQ(addressText(c.address), c.text);
}

// RFC 5952's form, from any of the texts an address may be written in.
TEST(AddressText, writesAnIPv6AddressInItsStandardForm) {
    struct Case {
        const char* written;
        const char* standard;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8::5", "2001:db8::5"},
        {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},        // the longest run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of two as long
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // one zero group stays
        {"fe80::", "fe80::"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // IPv4-mapped: the last 32 bits as an IPv4 address (RFC 5952, section 5).
        {"::ffff:7f00:1", "::ffff:127.0.0.1"},
        {"::ffff:127.0.0.20", "::ffff:127.0.0.20"},
        {"0:0:0:0:0:FFFF:C000:0201", "::ffff:192.0.2.1"},
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::ffff:ffff:ffff", "::ffff:255.255.255.255"},
        // Only ::ffff:0:0/96: its neighbours stay hexadecimal.
        {"::7f00:1", "::7f00:1"},
        {"::fffe:7f00:1", "::fffe:7f00:1"},
        {"::ffff:0:7f00:1", "::ffff:0:7f00:1"},
        {"1::ffff:7f00:1", "1::ffff:7f00:1"},
        {"::1:ffff:7f00:1", "::1:ffff:7f00:1"},
    };
    for (const Case& c : cases) {
        Endpoint endpoint;
        ASSERT_TRUE(parseIPv6Address(c.written, endpoint)) << c.written;
        EXPECT_EQ(addressText(endpoint), c.standard) << c.written;
    }
    Endpoint endpoint;
    for (const char* notOne : {"", "1.2.3.4", ":::", "2001:db8::5::1", "[::1]", "fe80::1%eth0", "12345::"}) {
        EXPECT_FALSE(parseIPv6Address(notOne, endpoint)) << notOne;
    }
}

TEST(PeerText, isTheAddressAloneUnlessPortsAreShown) {
    Endpoint four = addressOf(127, 0, 0, 9);
    Endpoint six;
    ASSERT_TRUE(parseIPv6Address("2001:db8::31", six));
    six.port = 40000;
    EXPECT_EQ(peerText(four), "127.0.0.9");
    EXPECT_EQ(peerText(six), "2001:db8::31");
    showPeerPorts(true);
    EXPECT_EQ(peerText(four), "127.0.0.9:54321");
    EXPECT_EQ(peerText(six), "[2001:db8::31]:40000");
    EXPECT_EQ(capturedLines([&] { writeResetLine(four); }), (std::vector<std::string>{"Connection hardly closed: 127.0.0.9:54321"}));
    showPeerPorts(false);
    EXPECT_EQ(capturedLines([&] { writeResetLine(four); }), (std::vector<std::string>{"Connection hardly closed"}));
}

TEST(Utf8FromUtf16, convertsEveryPlaneAndReplacesLoneSurrogates) {
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"quorvel.test", "quorvel.test"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"a", "\xef\xbf\xbd" "a"},
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        std::vector<WCHAR> units(c.units.begin(), c.units.end());
        units.push_back(0);
        EXPECT_EQ(utf8FromUtf16(units.data()), c.utf8);
    }
}

TEST(ReportLine, errorLinesAreThePrefixAndTheNumberInPlainDecimal) {
    auto lines = capturedLines([] {
        writeErrorLine("Bind failed with error: ", 10048);
        writeErrorLine("Recv failed with error: ", -1);
        writeErrorLine("Send failed with error: ", 0);
        writeErrorLine("Accept failed with error: ", -2147483647 - 1);
        writeErrorLine("Listen failed with error: ", 2147483647);
    });
    std::vector<std::string> expected = {"Bind failed with error: 10048", "Recv failed with error: -1",
                                         "Send failed with error: 0", "Accept failed with error: -2147483648",
                                         "Listen failed with error: 2147483647"};
    EXPECT_EQ(lines, expected);
}

TEST(ReportLine, aLineIsItsPiecesAndAnEmptyTextIsAnEmptyLine) {
    auto lines = capturedLines([] {
        writeReportLine({"Server (local) IP: ", "127.0.0.20", " Port: ", "8088"});
        writeTextLine("", "");
        writeTextLine("", "hello\n");
        writeTextLine("Tag: ", "\x1b");
    });
    std::vector<std::string> expected = {"Server (local) IP: 127.0.0.20 Port: 8088", "", "hello", "Tag: \\x1b"};
    EXPECT_EQ(lines, expected);
}

TEST(ReportLine, linesOfTwoThreadsNeverInterleave) {
    const std::string long1(1500, 'a');
    const std::string long2(1500, 'b');
    constexpr int PerThread = 300;
    auto lines = capturedLines([&] {
        std::thread other([&] {
            for (int i = 0; i < PerThread; ++i) writeTextLine("", long2);
        });
        for (int i = 0; i < PerThread; ++i) writeReportLine({long1.substr(0, 700), long1.substr(700)});
        other.join();
    });
    ASSERT_EQ(lines.size(), 2u * PerThread);
    for (const std::string& line : lines) EXPECT_TRUE(line == long1 || line == long2);
}

// A note is the server's word to the operator beside the console: on
// standard error, whole and unstamped, as usage errors are.
TEST(ReportLine, aNoteGoesToStandardErrorAloneAndWithoutAStamp) {
    stampReportLines(true);
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> lines = capturedLines([] { writeNote("quorvel: a hint"); });
    const std::string error = ::testing::internal::GetCapturedStderr();
    stampReportLines(false);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(error, "quorvel: a hint\n");
}

// Text lines without tags are the text alone, as they always were, so a
// client can make one that reads as a report line; with tags, each says
// where its text came from.
TEST(TextLine, isTheTextAloneByDefaultAndTaggedWithItsSenderWhenAsked) {
    const std::string forged = "Client disconnected: 127.0.0.32";
    const Endpoint sender = addressOf(127, 0, 0, 101);
    auto write = [&] {
        writeClientTextLine(forged + "\n", sender);
        writeRoomTextLine(forged);
        writeClientTextLine("\\xe2\\x80\\xae", addressOf(10, 1, 2, 3));
    };
    EXPECT_EQ(capturedLines(write), (std::vector<std::string>{forged, forged, "\\x5cxe2\\x5cx80\\x5cxae"}));
    tagTextLines(true);
    std::vector<std::string> tagged = capturedLines(write);
    tagTextLines(false);
    EXPECT_EQ(tagged, (std::vector<std::string>{"Text from 127.0.0.101: " + forged, "Text from cluster: " + forged,
                                                "Text from 10.1.2.3: \\x5cxe2\\x5cx80\\x5cxae"}));
    EXPECT_EQ(capturedLines(write)[0], forged) << "tags turn off again";
}

std::chrono::system_clock::time_point parsedStamp(const std::string& line) {
    std::tm calendar{};
    int milliseconds = 0;
    std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &calendar.tm_year, &calendar.tm_mon, &calendar.tm_mday,
                &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec, &milliseconds);
    calendar.tm_year -= 1900;
    calendar.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&calendar)) + std::chrono::milliseconds(milliseconds);
}

TEST(ReportLine, withStampsOnEveryLineBeginsWithTheTimeItWasMade) {
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");
    auto write = [] {
        writeReportLine({"Listening for connections..."});
        writeErrorLine("Bind failed with error: ", 10048);
        writeTextLine("", "hi\n");
        writeClientTextLine("", addressOf(127, 0, 0, 1));
    };
    const std::vector<std::string> plain = {"Listening for connections...", "Bind failed with error: 10048", "hi", ""};
    EXPECT_EQ(capturedLines(write), plain);
    stampReportLines(true);
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::vector<std::string> lines = capturedLines(write);
    const auto after = std::chrono::system_clock::now();
    stampReportLines(false);
    ASSERT_EQ(lines.size(), plain.size());
    std::chrono::system_clock::time_point previous = before;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(lines[i], parts, stamped)) << lines[i];
        EXPECT_EQ(parts[1], plain[i]);
        const auto made = parsedStamp(lines[i]);
        EXPECT_TRUE(made >= previous && made <= after) << lines[i];
        previous = made;
    }
    EXPECT_EQ(capturedLines(write), plain) << "stamps turn off again";
}

}  // namespace
}  // namespace quorvel::testing
