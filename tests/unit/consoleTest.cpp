// The console's pure parts: the display form of a text, address text, UTF-16
// conversion and the form of report lines.

#include "console/addressText.h"
#include "console/displayText.h"
#include "console/reportLine.h"
#include "platform/utf8.h"
#include "tests/support/capturedLines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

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
        DisplayCase{" ~", " ~"}, DisplayCase{"\\x1b", "\\x1b"},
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
        DisplayCase{"\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf"},  // U+2029, U+202F
        DisplayCase{"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},                   // U+2066 left-to-right isolate
        DisplayCase{"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},                   // U+2069 pop directional isolate
        DisplayCase{"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},  // U+2065, U+206A
        DisplayCase{"\xef\xbb\xbf" "hi", "\\xef\\xbb\\xbf" "hi"},               // U+FEFF byte order mark
        DisplayCase{"\xef\xbb\xbe\xef\xbc\x80", "\xef\xbb\xbe\xef\xbc\x80"}));  // U+FEFE, U+FF00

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
        {"::ffff:7f00:1", "::ffff:7f00:1"},  // as it stands; a peer's mapped address becomes IPv4 before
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
        writeTextLine("");
        writeTextLine("hello\n");
    });
    std::vector<std::string> expected = {"Server (local) IP: 127.0.0.20 Port: 8088", "", "hello"};
    EXPECT_EQ(lines, expected);
}

TEST(ReportLine, linesOfTwoThreadsNeverInterleave) {
    const std::string long1(1500, 'a');
    const std::string long2(1500, 'b');
    constexpr int PerThread = 300;
    auto lines = capturedLines([&] {
        std::thread other([&] {
            for (int i = 0; i < PerThread; ++i) writeTextLine(long2);
        });
        for (int i = 0; i < PerThread; ++i) writeReportLine({long1.substr(0, 700), long1.substr(700)});
        other.join();
    });
    ASSERT_EQ(lines.size(), 2u * PerThread);
    for (const std::string& line : lines) EXPECT_TRUE(line == long1 || line == long2);
}

}  // namespace
}  // namespace quorvel::testing
