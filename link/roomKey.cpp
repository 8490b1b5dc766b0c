/*
 * Computes a frame's tag through OpenSSL's EVP_MAC calls, and checks one by computing it again and
 * comparing.
 */
#include "link/roomKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quorvel {

bool makeTag(const RoomKey& key, std::string_view tagged, unsigned char* tag) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    // A size of 0 has OpenSSL take the length of the digest's name from its terminating zero.
    OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.bytes.data());
    // The room's name and a zero byte, which no name holds, before the frame.
    const unsigned char separator = 0;
    std::size_t length = 0;
    // The chain stops at the first failure, a null context included, and both frees below accept
    // null, so each path releases what it got. Without the separator, room "ab" with "c" and room
    // "a" with "bc" would give the same tag.
    bool made = context != nullptr && EVP_MAC_init(context, keyBytes, key.bytes.size(), parameters) == 1 &&
                EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(key.room.data()), key.room.size()) == 1 &&
                EVP_MAC_update(context, &separator, 1) == 1 &&
                EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(tagged.data()), tagged.size()) == 1 &&
                EVP_MAC_final(context, tag, &length, FrameTagSize) == 1 && length == FrameTagSize;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    return made;
}

bool tagMatches(const RoomKey& key, std::string_view tagged, const unsigned char* tag) {
    unsigned char expected[FrameTagSize];
    // A tag that could not be made counts as no match, and expected is then not read.
    return makeTag(key, tagged, expected) && CRYPTO_memcmp(expected, tag, FrameTagSize) == 0;
}

}  // namespace quorvel
