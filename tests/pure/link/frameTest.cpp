// The room's frames in both forms, and the tag that a room key gives them.

#include "link/roomFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

const RoomKey Key{"quorvel room key, 32 bytes long!", "lobby"};
const RoomKey NoKey{};
const FrameHeader Header{0x0123456789ABCDEFull, 42};

std::string framed(std::string_view piece, const RoomKey& key) {
    std::string frame;
    EXPECT_TRUE(makeFrame(frame, Header, piece, key));
    return frame;
}

FrameReading reading(std::string_view message, const RoomKey& key) {
    FrameHeader header;
    std::string_view piece;
    return readFrame(message, key, header, piece);
}

TEST(RoomFrame, eachFormGivesBackItsHeaderAndPiece) {
    for (const RoomKey* key : {&NoKey, &Key}) {
        for (std::string piece : {std::string("hello\n"), std::string(), std::string(MostPieceBytes, 'x')}) {
            std::string frame = framed(piece, *key);
            std::size_t tag = key->bytes.empty() ? 0 : FrameTagSize;
            ASSERT_EQ(frame.size(), FrameHeaderSize + piece.size() + tag);
            EXPECT_EQ(static_cast<unsigned char>(frame[0]), key->bytes.empty() ? FrameMark : KeyedFrameMark);
            FrameHeader header;
            std::string_view read;
            ASSERT_EQ(readFrame(frame, *key, header, read), FrameReading::Taken) << piece.size();
            EXPECT_EQ(header.origin, Header.origin);
            EXPECT_EQ(header.sequence, Header.sequence);
            EXPECT_EQ(read, piece);
        }
    }
}

TEST(RoomFrame, theWireFormIsBigEndianNumbersBehindTheMark) {
    std::string frame = framed("hi", NoKey);
    EXPECT_EQ(frame, std::string("\xC1\x01\x23\x45\x67\x89\xAB\xCD\xEF\0\0\0\0\0\0\0\x2A", 17) + "hi");
}

// A known answer: HMAC-SHA-256 with the key over the room's name, a zero
// byte, and the frame before its tag (worked out apart, with Python's hmac).
TEST(RoomFrame, theTagIsHmacSha256OverTheRoomNameAndTheFrame) {
    std::string frame = framed("hello\n", Key);
    std::string tag = frame.substr(frame.size() - FrameTagSize);
    std::string hex;
    for (unsigned char c : tag) {
        const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(hex, "bd61a69382fa5f35b65eb3b9e4ad7ab1fbe31e60ff164a73189fdd8f8327d2e3");
}

TEST(RoomFrame, messagesNotInTheFormAreLeftOutWithoutAKeyAndRefusedWithOne) {
    std::string plain = framed("hello\n", NoKey);
    std::string keyed = framed("hello\n", Key);
    struct Case {
        const char* what;
        std::string message;
        RoomKey key;
        FrameReading expected;
    };
    std::string flippedPiece = keyed, flippedTag = keyed, flippedNumber = keyed;
    flippedPiece[FrameHeaderSize] ^= 1;
    flippedTag.back() ^= 1;
    flippedNumber[16] ^= 1;
    const std::vector<Case> cases = {
        {"a keyed frame, to a relay without the key", keyed, NoKey, FrameReading::LeftOut},
        {"a frame without a tag, to one with the key", plain, Key, FrameReading::Refused},
        {"not a frame", "hello", NoKey, FrameReading::LeftOut},
        {"not a frame, with the key", "hello", Key, FrameReading::Refused},
        {"another mark", "\x41" + plain.substr(1), NoKey, FrameReading::LeftOut},
        {"a header cut short", plain.substr(0, 16), NoKey, FrameReading::LeftOut},
        {"a piece too long", framed(std::string(MostPieceBytes + 1, 'x'), NoKey), NoKey, FrameReading::LeftOut},
        {"a zero byte in the piece", framed(std::string("a\0b", 3), NoKey), NoKey, FrameReading::LeftOut},
        {"a keyed piece too long", framed(std::string(MostPieceBytes + 1, 'x'), Key), Key, FrameReading::Refused},
        {"a keyed zero byte", framed(std::string("a\0b", 3), Key), Key, FrameReading::Refused},
        {"a tag cut short", keyed.substr(0, keyed.size() - 1), Key, FrameReading::Refused},
        {"a byte of the piece changed", flippedPiece, Key, FrameReading::Refused},
        {"a byte of the tag changed", flippedTag, Key, FrameReading::Refused},
        {"the sequence changed", flippedNumber, Key, FrameReading::Refused},
        {"another key", keyed, RoomKey{std::string(32, 'k'), "lobby"}, FrameReading::Refused},
        {"the same key in another room", keyed, RoomKey{Key.bytes, "hall"}, FrameReading::Refused},
        {"only a tag's worth", std::string(FrameTagSize, '\xC2'), Key, FrameReading::Refused},
    };
    for (const Case& c : cases) EXPECT_EQ(reading(c.message, c.key), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvel::testing
