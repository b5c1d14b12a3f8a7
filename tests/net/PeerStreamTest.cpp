/*
 * Checks how CPeerStream cuts a byte stream into typed messages, and how payload lengths and the
 * select message are laid out. A message is a type byte followed by a payload whose length depends
 * on that type. The parser takes these two parts in separate steps, so a caller has to loop on the
 * count it reports. Bytes get in by two routes, Feed from the caller's buffer or WritePosition
 * followed by Commit, and both complete a message in the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/PeerProtocol.h"
#include "net/PeerStream.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the bytes in pieces of the given sizes (the last repeated) and
// collects every completed message, type byte and payload.
std::vector<Bytes> Parse(const Bytes& stream, std::size_t pieceSize) {
    // One parser serves the whole stream, so a message cut by the end of a piece is finished by
    // the next one.
    CPeerStream parser;
    std::vector<Bytes> messages;
    std::size_t at = 0;
    while (at < stream.size()) {
        // The final piece is shorter when the size does not divide the stream: 26 bytes in pieces
        // of 4 end with a piece of 2.
        const std::size_t piece = std::min(pieceSize, stream.size() - at);
        std::size_t used = 0;
        // Feed can stop before the end of the piece, so the rest is offered again from at + used.
        // That offset grows by taken alone, which is why a call must consume something for the
        // loop to end.
        while (used < piece) {
            PeerMessage message;
            std::size_t taken = 0;
            if (parser.Feed(stream.data() + at + used, piece - used, &message, &taken)) {
                messages.emplace_back(message.bytes, message.bytes + 1 + PeerPayloadLength(message.Type()));
            }
            EXPECT_GT(taken, 0u);
            used += taken;
        }
        at += piece;
    }
    return messages;
}

TEST(PeerProtocol, PayloadLengthFollowsFromTheType) {
    struct Case {
        std::uint8_t type;
        std::size_t length;
    };
    // Types 0x01 and 0x06 have lengths of their own; the others listed have one payload byte.
    // Neighbours such as 0x05, 0x07, 0x0F and 0x11 would expose a range check used in place of an
    // exact match.
    const Case cases[] = {{0x01, 2}, {0x06, 12}, {0x03, 1}, {0x10, 1}, {0x00, 1}, {0x02, 1},
                          {0x05, 1}, {0x07, 1},  {0x0F, 1}, {0x11, 1}, {0x7F, 1}, {0xFF, 1}};
    for (const Case& c : cases) EXPECT_EQ(PeerPayloadLength(c.type), c.length) << "type " << int(c.type);
}

// 513 is 0x0201, so 01 02 00 00 follows the type byte. The second value has four different bytes,
// so any swapped pair shows.
TEST(PeerProtocol, SelectMessageCarriesTheValueLeastSignificantByteFirst) {
    EXPECT_EQ(BuildSelectMessage(513), (PeerSelectMessage{0x10, 0x01, 0x02, 0x00, 0x00}));
    EXPECT_EQ(BuildSelectMessage(0xA1B2C3D4u), (PeerSelectMessage{0x10, 0xD4, 0xC3, 0xB2, 0xA1}));
}

// Needed counts to the end of the current part, not of the message: 1 for the type, then 12 for
// type 0x06, then 12 - 5 = 7.
TEST(PeerStream, NeedsATypeByteThenItsPayload) {
    CPeerStream parser;
    EXPECT_EQ(parser.Needed(), 1u);
    EXPECT_FALSE(parser.Partial());
    const std::uint8_t type = 0x06;
    EXPECT_FALSE(parser.Feed(&type, 1, nullptr, nullptr));
    EXPECT_TRUE(parser.Partial());
    EXPECT_EQ(parser.Needed(), 12u);
    const Bytes five(5, 0xAA);
    EXPECT_FALSE(parser.Feed(five.data(), five.size(), nullptr, nullptr));
    EXPECT_EQ(parser.Needed(), 7u);
}

TEST(PeerStream, NeverTakesBytesBeyondTheMessageInProgress) {
    CPeerStream parser;
    const Bytes burst{0x10, 0x05, 0x03, 0x30};
    PeerMessage message;
    std::size_t taken = 0;
    EXPECT_FALSE(parser.Feed(burst.data(), burst.size(), &message, &taken));
    EXPECT_EQ(taken, 1u);  // the type byte; its payload is the next piece
    // Offered three bytes, the parser takes just 0x05; 0x03 0x30 stay with the caller as the next
    // message.
    EXPECT_TRUE(parser.Feed(burst.data() + 1, burst.size() - 1, &message, &taken));
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(message.Type(), 0x10);
    EXPECT_EQ(message.Payload(0), 0x05);
}

TEST(PeerStream, AnySplitOfTheStreamGivesTheSameMessages) {
    Bytes stream{0x10, 0x85, 0x03, 0x20, 0x01, 0xAA, 0xBB, 0x06};
    for (int i = 0; i < 12; ++i) stream.push_back(static_cast<std::uint8_t>(0xC0 + i));
    const Bytes tail{0x7F, 0x00, 0x10, 0x3F, 0x00, 0x01};
    stream.insert(stream.end(), tail.begin(), tail.end());

    const std::vector<Bytes> whole = Parse(stream, stream.size());
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[0], (Bytes{0x10, 0x85}));
    EXPECT_EQ(whole[1], (Bytes{0x03, 0x20}));
    EXPECT_EQ(whole[2], (Bytes{0x01, 0xAA, 0xBB}));
    EXPECT_EQ(whole[3].size(), 13u);
    EXPECT_EQ(whole[3].back(), 0xCB);
    EXPECT_EQ(whole[4], (Bytes{0x7F, 0x00}));
    EXPECT_EQ(whole[5], (Bytes{0x10, 0x3F}));
    EXPECT_EQ(whole[6], (Bytes{0x00, 0x01}));
    // Sizes 1 to 25 move the cuts through the 26 bytes, between a type and its payload as well as
    // inside the 12-byte payload.
    for (std::size_t piece = 1; piece < stream.size(); ++piece) {
        EXPECT_EQ(Parse(stream, piece), whole) << "pieces of " << piece;
    }
}

// WritePosition is asked for again before each write because Commit moves the parser on. Type 0x01
// needs two payload bytes, so the third Commit completes the message and the parser wants a type
// byte again.
TEST(PeerStream, DirectWritesCompleteLikeFeeding) {
    CPeerStream parser;
    PeerMessage message;
    parser.WritePosition()[0] = 0x01;
    EXPECT_FALSE(parser.Commit(1, &message));
    parser.WritePosition()[0] = 0x11;
    EXPECT_FALSE(parser.Commit(1, &message));
    parser.WritePosition()[0] = 0x22;
    ASSERT_TRUE(parser.Commit(1, &message));
    EXPECT_EQ(message.Type(), 0x01);
    EXPECT_EQ(message.Payload(0), 0x11);
    EXPECT_EQ(message.Payload(1), 0x22);
    EXPECT_EQ(parser.Needed(), 1u);
}

TEST(PeerStream, ResetDropsAPartialMessage) {
    CPeerStream parser;
    const std::uint8_t type = 0x10;
    parser.Feed(&type, 1, nullptr, nullptr);
    // Without the reset, 0x03 would be taken as the payload of the pending 0x10 and the next Feed
    // would already return true.
    parser.Reset();
    const Bytes next{0x03, 0x20};
    PeerMessage message;
    std::size_t taken = 0;
    EXPECT_FALSE(parser.Feed(next.data(), 2, &message, &taken));
    EXPECT_TRUE(parser.Feed(next.data() + 1, 1, &message, &taken));
    EXPECT_EQ(message.Type(), 0x03);
    EXPECT_EQ(message.Payload(0), 0x20);
}

// The first message leaves 2 in its second payload byte. The shorter 0x10 message fills just the
// first one, so the second must read as zero and not as that old 2.
TEST(PeerStream, AStaleTypeByteDoesNotLeakIntoTheNextMessage) {
    CPeerStream parser;
    PeerMessage message;
    const Bytes first{0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (std::uint8_t b : first) parser.Feed(&b, 1, &message, nullptr);
    const Bytes second{0x10, 0x07};
    parser.Feed(&second[0], 1, &message, nullptr);
    ASSERT_TRUE(parser.Feed(&second[1], 1, &message, nullptr));
    EXPECT_EQ(message.Type(), 0x10);
    EXPECT_EQ(message.Payload(0), 0x07);
    EXPECT_EQ(message.Payload(1), 0x00);  // nothing left over from the longer message
}

}  // namespace
}  // namespace zel
