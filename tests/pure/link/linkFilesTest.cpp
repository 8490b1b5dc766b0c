// The files that hold the link's secrets: what each form gives, and that a
// refusal says what is wrong without what the file holds.

#include "link/linkFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

class LinkFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-link-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        for (const std::string& path : made) unlink(path.c_str());
        rmdir(folder.c_str());
    }
    std::string file(const std::string& bytes) {
        std::string path = folder + "/f" + std::to_string(made.size());
        std::ofstream(path, std::ios::binary) << bytes;
        made.push_back(path);
        return path;
    }

    std::string folder;
    std::vector<std::string> made;
};

TEST_F(LinkFiles, aRoomKeyIsItsBytesOrTheBytesOfALineOfHex) {
    const std::string raw = "a room key of exactly 32 bytes!!";
    const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    std::string spelled;
    for (int i = 0; i < 32; ++i) spelled.push_back(static_cast<char>(i));
    struct Case {
        std::string contents;
        std::string key;
    };
    const std::vector<Case> cases = {
        {raw, raw},
        {raw + "\n", raw},
        {raw + "\r\n", raw},
        {raw + "\r", raw + "\r"},      // a lone CR is a byte of the key
        {raw + "\n\n", raw + "\n"},    // one line end is taken off, no more
        {hex, spelled},
        {hex + "\n", spelled},
        {hex + "\r\n", spelled},
        {hex + "00", spelled + '\0'},  // more than 64 digits
        {" " + hex, " " + hex},       // not hex digits alone: raw bytes
        {std::string(4096, '\xFF'), std::string(4096, '\xFF')},
    };
    for (const Case& c : cases) {
        std::string key, why;
        ASSERT_TRUE(readRoomKeyFile(file(c.contents), key, why)) << why;
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(LinkFiles, aRoomKeyTooShortOrUnreadableIsRefusedWithoutShowingIt) {
    const std::string shortRaw = "holds fewer than 32 bytes of key";
    const std::string badHex = "is hex digits, but not an even number of 64 or more";
    struct Case {
        std::string contents;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"short secret\n", shortRaw},
        {std::string(31, 's'), shortRaw},
        {std::string(31, 's') + "\n", shortRaw},    // the line end is no byte of the key
        {std::string(31, 's') + "\r\n", shortRaw},
        {std::string(), shortRaw},
        {"\n", shortRaw},
        {std::string(62, 'a'), badHex},
        {std::string(63, 'a') + "\n", badHex},      // not 64 raw bytes
        {std::string(65, 'a'), badHex},
        {std::string(MostLinkFileBytes + 1, 's'), "is larger than 64 KiB"},
    };
    for (const Case& c : cases) {
        std::string key, why;
        EXPECT_FALSE(readRoomKeyFile(file(c.contents), key, why)) << c.contents.size();
        EXPECT_EQ(why, c.why) << c.contents.size();
    }
    std::string key, why;
    EXPECT_FALSE(readRoomKeyFile(folder + "/none", key, why));
    EXPECT_EQ(why, "cannot be read");
    EXPECT_FALSE(readRoomKeyFile(folder, key, why)) << "a folder";
}

TEST_F(LinkFiles, credentialsAreUserAndPasswordATokenOrANatsCredsFile) {
    using Form = ClusterCredentials::Form;
    struct Case {
        std::string contents;
        Form form;
        std::string user, password, token;
    };
    const std::vector<Case> cases = {
        {"quorvel:s3cret:with:colons\n", Form::UserPassword, "quorvel", "s3cret:with:colons", ""},
        {"quorvel:\n", Form::UserPassword, "quorvel", "", ""},
        {"t0ken-only", Form::Token, "", "", "t0ken-only"},
        {"-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n", Form::NatsCredsFile, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string path = file(c.contents), why;
        ClusterCredentials credentials;
        ASSERT_TRUE(readCredentialsFile(path, credentials, why)) << c.contents << ": " << why;
        EXPECT_EQ(credentials.form, c.form) << c.contents;
        EXPECT_EQ(credentials.user, c.user);
        EXPECT_EQ(credentials.password, c.password);
        EXPECT_EQ(credentials.token, c.token);
        EXPECT_EQ(credentials.credsFile, c.form == Form::NatsCredsFile ? path : "");
    }
    for (const std::string& contents : {std::string(), std::string("\n"), std::string(":secret"),
                                        std::string("user:secret\nmore\n"), std::string("user:sec\tret")}) {
        std::string why;
        ClusterCredentials credentials;
        EXPECT_FALSE(readCredentialsFile(file(contents), credentials, why)) << contents;
        EXPECT_EQ(why.find("sec"), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace quorvel::testing
