// The NATS server URLs of --cluster: which are taken, and what of a URL the
// operator may see. A password never reaches the screen, not even from a URL
// mistyped so that nothing marks where its credentials end.

#include "link/serverUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::testing {
namespace {

struct UrlCase {
    const char* title;
    std::string url;
    bool taken;
    std::string shown;  // what the console or a usage line may show; empty: nothing
};

class ServerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrls, areTakenOrNotAndShownWithoutTheirCredentials) {
    const UrlCase& c = GetParam();
    ServerUrl parsed;
    EXPECT_EQ(parseServerUrl(c.url, parsed), c.taken);
    const std::string shown = shownServer(c.url);
    EXPECT_EQ(shown, c.shown);
    for (const char* secret : {"secret", "s3cret", "quorvel:"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrls,
    ::testing::Values(
        UrlCase{"HostAlone", "nats1", true, "nats1:4222"},
        UrlCase{"SchemeHostAndPort", "nats://nats1:4223", true, "nats1:4223"},
        UrlCase{"WithCredentials", "nats://quorvel:secret@nats1:4222", true, "nats1:4222"},
        UrlCase{"IPv6Literal", "nats://[::1]:4222", true, "[::1]:4222"},
        UrlCase{"Tls", "tls://nats1", true, "nats1:4222"},
        UrlCase{"TlsWithCredentials", "tls://quorvel:secret@nats1:4443", true, "nats1:4443"},
        UrlCase{"TlsMisspelt", "tls:/nats1", false, ""},
        // Mistyped: nothing marks where the credentials end.
        UrlCase{"PasswordWithoutAt", "nats://quorvel:s3cret:nats1", false, ""},
        UrlCase{"PasswordWithoutAtNorHost", "nats://quorvel:s3cret", false, ""},
        UrlCase{"PasswordAndPortWithoutAt", "nats://quorvel:secret:nats1:4222", false, ""},
        UrlCase{"SpaceInTheHost", "nats://quorvel:secret@nats 1:4222", false, ""},
        UrlCase{"APath", "nats://quorvel:secret@nats1:4222/path", false, ""},
        UrlCase{"NoHost", "nats://quorvel:secret@:4222", false, ""},
        UrlCase{"AnotherScheme", "http://nats1:4222", false, ""},
        UrlCase{"Empty", "", false, ""},
        // What follows the '@' is a host and a number: safe to show.
        UrlCase{"PortZero", "nats://quorvel:secret@nats1:0", false, "nats1:0"},
        UrlCase{"PortTooLarge", "nats1:70000", false, "nats1:70000"},
        UrlCase{"EmptyCredentials", "nats://@nats1:4222", false, "nats1:4222"},
        UrlCase{"BlankInThePassword", "nats://quorvel:se cret@nats1", false, "nats1"},
        UrlCase{"PortWithoutDigits", "nats1:", false, ""}),
    [](const ::testing::TestParamInfo<UrlCase>& testCase) { return std::string(testCase.param.title); });

TEST(ServerUrl, saysWhetherItAsksForTlsAndWhetherItCarriesCredentials) {
    struct FlagCase {
        const char* url;
        bool tls;
        bool credentials;
    };
    for (const FlagCase& c : {FlagCase{"nats1", false, false}, FlagCase{"nats://token@nats1", false, true},
                              FlagCase{"tls://nats1:4443", true, false}, FlagCase{"tls://u:p@[::1]", true, true}}) {
        ServerUrl parsed;
        ASSERT_TRUE(parseServerUrl(c.url, parsed)) << c.url;
        EXPECT_EQ(parsed.tls, c.tls) << c.url;
        EXPECT_EQ(parsed.credentials, c.credentials) << c.url;
    }
}

}  // namespace
}  // namespace quorvel::testing
