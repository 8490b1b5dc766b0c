// The chat page as the program holds it: the same bytes as the page the
// browser tests serve, and a policy whose hashes admit its inline script and
// style, checked here with OpenSSL's SHA-256 and base64 rather than the
// build's own.

#include "web/chatPage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::testing {
namespace {

std::string fileText(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The hash source of the first element of that tag, as CSP writes it.
std::string hashSourceOf(std::string_view page, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const std::size_t begin = page.find(open);
    const std::size_t end = page.find("</" + tag + ">");
    if (begin == std::string_view::npos || end == std::string_view::npos) return "no <" + tag + ">";
    const std::string_view text = page.substr(begin + open.size(), end - begin - open.size());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

TEST(ChatPage, IsTheBuiltPageWithItsPolicy) {
    const std::string page = fileText(QUORVEL_CHAT_PAGE_DIR "/chatPage.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(chatPage(), page);
    EXPECT_EQ(chatPageSecurityPolicy(), fileText(QUORVEL_CHAT_PAGE_DIR "/chatPage.csp"));
    EXPECT_EQ(chatPageContentType(), "text/html; charset=utf-8");
}

TEST(ChatPage, PolicyAdmitsItsScriptAndStyleAlone) {
    const std::string policy(chatPageSecurityPolicy());
    EXPECT_NE(policy.find("script-src " + hashSourceOf(chatPage(), "script") + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src " + hashSourceOf(chatPage(), "style") + ";"), std::string::npos) << policy;
    EXPECT_EQ(policy.rfind("default-src 'none';", 0), 0U) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
}

}  // namespace
}  // namespace quorvel::testing
