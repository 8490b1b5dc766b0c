// Who may join: the entries of --allow and --deny and their files, read and
// matched over the fake platform, whose host name resolves as a test scripts.

#include "relay/accessList.h"
#include "tests/fake/fakePlatform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using Texts = std::vector<std::string>;

Endpoint peer(const std::string& text) {
    Endpoint endpoint;
    EXPECT_TRUE(parseAddress(text, endpoint)) << text;
    return endpoint;
}

class Access : public ::testing::Test {
protected:
    void SetUp() override {
        fake::resetAll();
        // relay.quorvel.test has an address of each family.
        fake::hostScript().addresses = {"127.0.0.7", "fd71:7::20"};
    }
};

struct MatchCase {
    const char* title;
    Texts allowed, denied;
    Texts joins, refused;
};

class AccessMatch : public Access, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(AccessMatch, letsInTheAllowedThatAreNotDenied) {
    const MatchCase& c = GetParam();
    AccessList list;
    list.allowListed = !c.allowed.empty();
    std::string whyNot;
    for (const std::string& entry : c.allowed) ASSERT_TRUE(addAccessEntry(list.allowed, entry, whyNot)) << whyNot;
    for (const std::string& entry : c.denied) ASSERT_TRUE(addAccessEntry(list.denied, entry, whyNot)) << whyNot;
    for (const std::string& address : c.joins) EXPECT_TRUE(mayJoin(list, peer(address))) << address;
    for (const std::string& address : c.refused) EXPECT_FALSE(mayJoin(list, peer(address))) << address;
}

// An IPv4 peer given as ::ffff:a.b.c.d is one of the dual-stack socket's as
// its key has it; the accept loop's endpoints give such a peer as IPv4, and
// both must match alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessMatch,
    ::testing::Values(
        MatchCase{"NoListsAnyone", {}, {}, {"127.0.0.5", "::1", "2001:db8::5"}, {}},
        MatchCase{"OneAddress", {"127.0.0.5"}, {}, {"127.0.0.5", "::ffff:127.0.0.5"}, {"127.0.0.6", "127.0.0.4", "::1"}},
        MatchCase{"OneAddressAsBlock", {"127.0.0.5/32"}, {}, {"127.0.0.5", "::ffff:127.0.0.5"}, {"127.0.0.6"}},
        MatchCase{"IPv4Block", {"10.0.0.0/8"}, {}, {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"},
                  {"11.0.0.0", "9.255.255.255", "::a00:1"}},
        MatchCase{"IPv4BlockInsideAByte", {"127.0.0.0/25"}, {}, {"127.0.0.0", "127.0.0.127"}, {"127.0.0.128"}},
        MatchCase{"EveryIPv4Address", {"0.0.0.0/0"}, {}, {"0.0.0.0", "255.255.255.255", "127.0.0.1"},
                  {"::1", "2001:db8::5", "::"}},
        MatchCase{"EveryAddressOfBothFamilies", {"::/0"}, {}, {"127.0.0.1", "::1", "2001:db8::5"}, {}},
        MatchCase{"IPv6Block", {"2001:db8::/32"}, {}, {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
                  {"2001:db9::", "2001:db7:ffff::", "::ffff:32.1.13.184"}},
        MatchCase{"IPv6BlockInsideAByte", {"2001:db8::/33"}, {}, {"2001:db8:7fff::1"}, {"2001:db8:8000::"}},
        MatchCase{"IPv6OneAddress", {"::1/128"}, {}, {"::1"}, {"::2", "::", "127.0.0.1"}},
        MatchCase{"IPv6InBrackets", {"[::1]", "[2001:db8::]/64"}, {}, {"::1", "2001:db8::ffff"}, {"2001:db8:0:1::"}},
        MatchCase{"IPv4MappedBlockIsTheIPv4One", {"::ffff:10.0.0.0/104"}, {}, {"10.1.2.3", "::ffff:10.0.0.1"},
                  {"11.0.0.0", "::a00:1"}},
        MatchCase{"DenyAlone", {}, {"127.0.0.6"}, {"127.0.0.5", "::1"}, {"127.0.0.6", "::ffff:127.0.0.6"}},
        MatchCase{"DenyWinsOverAllow", {"127.0.0.0/8", "127.0.0.6"}, {"127.0.0.6", "127.0.1.0/24"},
                  {"127.0.0.5", "127.0.2.1"}, {"127.0.0.6", "127.0.1.200", "10.0.0.1"}},
        MatchCase{"DenyABlockOfBothFamilies", {}, {"::/0"}, {}, {"127.0.0.1", "::1"}},
        MatchCase{"HostNameEveryAddress", {"relay.quorvel.test"}, {}, {"127.0.0.7", "fd71:7::20"},
                  {"127.0.0.20", "fd71:7::21"}}),
    [](const ::testing::TestParamInfo<MatchCase>& c) { return std::string(c.param.title); });

TEST_F(Access, anAllowListThatCameOutEmptyLetsNoOneIn) {
    AccessList list;
    ListFault fault;
    ASSERT_TRUE(addAccessText(list.allowed, "# nobody yet\n", fault));
    list.allowListed = true;
    EXPECT_FALSE(mayJoin(list, peer("127.0.0.5")));
    EXPECT_FALSE(mayJoin(list, peer("::1")));
}

struct BadEntryCase {
    const char* title;
    std::string entry;
    std::string why;  // what whyNot must hold
};

class BadAccessEntry : public Access, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(BadAccessEntry, isRefusedWithWhyAndAddsNothing) {
    const BadEntryCase& c = GetParam();
    AddressBlocks blocks;
    std::string whyNot;
    EXPECT_FALSE(addAccessEntry(blocks, c.entry, whyNot));
    EXPECT_NE(whyNot.find(c.why), std::string::npos) << whyNot;
    EXPECT_TRUE(blocks.byLength.empty());
}

const std::string Neither = "is neither an address, a block ADDRESS/BITS nor a host name";
const std::string OtherForm = "is an address in a form other than four numbers 0 to 255 with dots";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadAccessEntry,
    ::testing::Values(BadEntryCase{"IPv4PrefixPast32", "10.0.0.0/33", "prefix length must be a number from 0 to 32"},
                      BadEntryCase{"IPv6PrefixPast128", "::/129", "prefix length must be a number from 0 to 128"},
                      BadEntryCase{"PrefixEmpty", "10.0.0.0/", "prefix length"},
                      BadEntryCase{"PrefixNegative", "10.0.0.0/-1", "prefix length"},
                      BadEntryCase{"PrefixSigned", "10.0.0.0/+8", "prefix length"},
                      BadEntryCase{"PrefixLeadingZero", "10.0.0.0/08", "prefix length"},
                      BadEntryCase{"TwoPrefixes", "10.0.0.0/8/8", "prefix length"},
                      BadEntryCase{"IPv4BitsPastPrefix", "10.0.0.1/8", "bits past its prefix must be zero, as in 10.0.0.0/8"},
                      BadEntryCase{"IPv6BitsPastPrefix", "2001:db8::1/32", "as in 2001:db8::/32"},
                      BadEntryCase{"IPv4BitsPastPrefixInAByte", "127.0.0.128/24", "as in 127.0.0.0/24"},
                      BadEntryCase{"ThreeNumbers", "1.2.3", OtherForm},
                      BadEntryCase{"ThreeNumbersAsBlock", "1.2.3/8", OtherForm},
                      BadEntryCase{"Hexadecimal", "0x7f000001", OtherForm},
                      BadEntryCase{"Octal", "0177.0.0.1", OtherForm},
                      BadEntryCase{"OutOfRange", "127.0.0.256", Neither},
                      BadEntryCase{"FiveNumbers", "1.2.3.4.5", Neither},
                      BadEntryCase{"IPv6NotHex", "::g", Neither},
                      BadEntryCase{"IPv6BracketOpen", "[::1", Neither},
                      BadEntryCase{"IPv6PrefixInBrackets", "[::1/128]", Neither},
                      BadEntryCase{"IPv6WithZone", "fe80::1%lo", ScopedAddressRefusal},
                      BadEntryCase{"IPv6WithZoneInBrackets", "[fe80::1%eth0]", ScopedAddressRefusal},
                      BadEntryCase{"IPv6BlockWithZone", "fe80::%eth0/64", ScopedAddressRefusal},
                      BadEntryCase{"IPv6WithEmptyZone", "fe80::1%", Neither},
                      BadEntryCase{"ZoneOfNoAddress", "fe80::g%eth0", Neither},
                      BadEntryCase{"Empty", "", Neither},
                      BadEntryCase{"Control", "127.0.0.1\x1b[31m", Neither},
                      BadEntryCase{"ZeroByte", std::string("::1\0::2", 6), Neither},
                      BadEntryCase{"HostNameAsBlock", "relay.quorvel.test/32", Neither},
                      BadEntryCase{"HostNameWithoutAddress", "nowhere.quorvel.test",
                                   "is a host name that resolves to no address"}),
    [](const ::testing::TestParamInfo<BadEntryCase>& c) { return std::string(c.param.title); });

struct ListCase {
    const char* title;
    std::string text;
    Texts joins, refused;  // with the list as an allow list
    int faultLine = 0;     // 0: the list is taken
    std::string shownEntry = "";
};

class AccessText : public Access, public ::testing::WithParamInterface<ListCase> {};

TEST_P(AccessText, takesEveryEntryOrNamesTheFirstBadOneAndItsLine) {
    const ListCase& c = GetParam();
    AccessList list;
    list.allowListed = true;
    ListFault fault;
    EXPECT_EQ(addAccessText(list.allowed, c.text, fault), c.faultLine == 0);
    EXPECT_EQ(fault.line, c.faultLine);
    EXPECT_EQ(fault.shownEntry, c.shownEntry);
    for (const std::string& address : c.joins) EXPECT_TRUE(mayJoin(list, peer(address))) << address;
    for (const std::string& address : c.refused) EXPECT_FALSE(mayJoin(list, peer(address))) << address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessText,
    ::testing::Values(
        ListCase{"Empty", "", {}, {"127.0.0.5"}},
        ListCase{"CommentsAndBlankLinesOnly", "# allowed:\n\n   \n\t# none\n", {}, {"127.0.0.5"}},
        ListCase{"EntriesOnLinesAndBesideEachOther",
                 "# the office\n127.0.0.5 127.0.0.6\n\n10.0.0.0/8   # the lab\n\t::1\nrelay.quorvel.test",
                 {"127.0.0.5", "127.0.0.6", "10.9.9.9", "::1", "127.0.0.7", "fd71:7::20"},
                 {"127.0.0.4", "11.0.0.0", "::2"}},
        ListCase{"WindowsLineEnds", "127.0.0.5\r\n127.0.0.6\r\n", {"127.0.0.5", "127.0.0.6"}, {"127.0.0.7"}},
        ListCase{"CommentRightAfterAnEntry", "127.0.0.5#no blank\n127.0.0.6", {"127.0.0.5", "127.0.0.6"}, {}},
        ListCase{"LastLineWithoutEnd", "127.0.0.5", {"127.0.0.5"}, {}},
        ListCase{"BadEntryNamedWithItsLine", "127.0.0.5\n\n1.2.3\n127.0.0.6\n", {}, {}, 3, "1.2.3"},
        ListCase{"CommentedOutEntryIsNoFault", "# 1.2.3\n# ::g\n::g", {}, {}, 3, "::g"},
        ListCase{"LineCountedAfterWindowsLineEnds", "127.0.0.5\r\n10.0.0.0/33\r\n", {}, {}, 2, "10.0.0.0/33"},
        ListCase{"ControlsShownEscaped", "\x1b[2J\n", {}, {}, 1, "\\x1b[2J"},
        ListCase{"LongEntryShownCut", std::string(200, 'a') + "!", {}, {}, 1, std::string(80, 'a') + "..."}),
    [](const ::testing::TestParamInfo<ListCase>& c) { return std::string(c.param.title); });

// A file of the test's own, removed at the end.
class AccessFile : public Access {
protected:
    void SetUp() override {
        Access::SetUp();
        folder = ::testing::TempDir() + "quorvel-access-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
    }
    void TearDown() override {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
    std::string write(const std::string& text) {
        path = folder + "/list.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string folder, path;
};

TEST_F(AccessFile, isReadWholeEvenEmptyButAMissingFileOrAFolderIsNot) {
    std::string text = "stale", whyNot;
    EXPECT_TRUE(readAccessFile(write(""), text, whyNot));
    EXPECT_EQ(text, "");
    const std::string list = "127.0.0.5\n# a comment\n::1/128\n";
    EXPECT_TRUE(readAccessFile(write(list), text, whyNot));
    EXPECT_EQ(text, list);
    EXPECT_FALSE(readAccessFile(folder + "/missing.txt", text, whyNot));
    EXPECT_EQ(whyNot.rfind("cannot be read", 0), 0u) << whyNot;
    whyNot.clear();
    EXPECT_FALSE(readAccessFile(folder, text, whyNot));
    EXPECT_EQ(whyNot.rfind("cannot be read", 0), 0u) << whyNot;
}

// A FIFO would hold start-up until someone wrote to it; a device is no list.
TEST_F(AccessFile, whatIsNotARegularFileIsRefusedWithoutAWait) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text, whyNot;
    EXPECT_FALSE(readAccessFile(fifo, text, whyNot));
    EXPECT_EQ(whyNot, "is not a regular file");
    std::remove(fifo.c_str());
    whyNot.clear();
    EXPECT_FALSE(readAccessFile("/dev/null", text, whyNot));
    EXPECT_EQ(whyNot, "is not a regular file");
}

TEST_F(AccessFile, pastItsBoundIsNotRead) {
    std::string text, whyNot;
    EXPECT_TRUE(readAccessFile(write(std::string(MostAccessFileBytes, '#')), text, whyNot));
    EXPECT_EQ(text.size(), MostAccessFileBytes);
    EXPECT_FALSE(readAccessFile(write(std::string(MostAccessFileBytes + 1, '#')), text, whyNot));
    EXPECT_NE(whyNot.find("larger than 16 MiB"), std::string::npos) << whyNot;
}

}  // namespace
}  // namespace quorvel::testing
