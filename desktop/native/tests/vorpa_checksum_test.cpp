// The two checksums of the TI-Nspire protocols and the CX II frame sealing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../libvorpa/src/vorpa_internal.h"
#include "vorpa/vorpa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the two checksum functions and the two CX II frame helpers to fixed byte vectors. The
// 12-byte frame header, whose last two bytes hold the sum, ties them together: sealing fills those
// bytes in, and an acknowledgement is built from another frame's header and comes out sealed. The
// frame tests therefore rest on one rule, that a finished frame sums to 0xFFFF.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(VorpaCrc16, MatchesTheKnownValues) {
    const struct {
        Bytes data;
        std::uint16_t crc;
    } cases[] = {
        {text_bytes("123456789"), 0x507F},
        {text_bytes("abc"), 0x11ED},
        {{}, 0x0000},
        {{0x01}, 0x0100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(vorpa_crc16(c.data.data(), c.data.size()), c.crc);
    }
}

// Three words of 0x8000 make 0x18000, and the carry goes back in at the bottom to give 0x8001.
TEST(VorpaCx2Sum, AddsBigEndianWordsWithEndAroundCarry) {
    const struct {
        Bytes data;
        std::uint16_t sum;
    } cases[] = {
        {{}, 0x0000},
        {{0x12, 0x34}, 0x1234},
        {{0x12}, 0x1200},                    // an odd last byte is a high byte
        {{0x12, 0x34, 0x56}, 0x6834},
        {{0xFF, 0xFF, 0x00, 0x02}, 0x0002},  // 0x10001 folds to 0x0002
        {{0x80, 0x00, 0x80, 0x00, 0x80, 0x00}, 0x8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_EQ(vorpa_cx2_sum(c.data.data(), c.data.size()), c.sum);
    }
}

TEST(VorpaCx2Frame, SealingGivesTheHostsServiceOneAnswer) {
    // The stale 0xAA 0xBB in the checksum field must not count. The other words add up to 0x17E0F,
    // which folds to 0x7E10, and its complement is the 0x81EF expected below.
    Bytes frame{0x00, 0x01, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0xAA, 0xBB, 0x80};
    vorpa_cx2_seal(frame.data());
    EXPECT_EQ(frame, (Bytes{0x00, 0x01, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x81, 0xEF, 0x80}));
    // A sealed frame sums to all ones, which is how a receiver checks it.
    EXPECT_EQ(vorpa_cx2_sum(frame.data(), frame.size()), 0xFFFF);
}

// The header gives 0x000D, thirteen bytes, so the trailing 0x55 and 0x66 stay out of the sum and
// the result is the 0x81EF of the test above.
TEST(VorpaCx2Frame, SealingCoversOnlyTheLengthTheHeaderGives) {
    Bytes frame{0x00, 0x01, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x80, 0x55, 0x66};
    vorpa_cx2_seal(frame.data());
    EXPECT_EQ(frame[10], 0x81);
    EXPECT_EQ(frame[11], 0xEF);
}

TEST(VorpaCx2Frame, AcknowledgementSwapsEndsAndKeepsTheSequenceNumber) {
    const Bytes frame{0x00, 0x02, 0x01, 0xFE, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x07, 0x00, 0x00, 0x00};
    std::uint8_t ack[12];
    vorpa_cx2_ack_of(frame.data(), ack);
    EXPECT_EQ(Bytes(ack, ack + 12), (Bytes{0x00, 0x82, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x07, 0x01, 0x69}));
}

// Byte 5 goes from 0x03 to 0x02: only its lowest bit, the request for an acknowledgement, is
// cleared, so an acknowledgement never asks for another.
TEST(VorpaCx2Frame, AcknowledgementCopiesBytesZeroAndFourAndOtherFlags) {
    const Bytes frame{0x5A, 0x04, 0x01, 0xFF, 0xA5, 0x03, 0x00, 0x10, 0x12, 0x34, 0x00, 0x00, 1, 2, 3, 4};
    std::uint8_t ack[12];
    vorpa_cx2_ack_of(frame.data(), ack);
    EXPECT_EQ(ack[0], 0x5A);
    EXPECT_EQ(ack[1], 0x84);
    EXPECT_EQ(ack[2], 0xFF);
    EXPECT_EQ(ack[3], 0x01);
    EXPECT_EQ(ack[4], 0xA5);
    EXPECT_EQ(ack[5], 0x02);
    EXPECT_EQ(ack[8], 0x12);
    EXPECT_EQ(ack[9], 0x34);
    EXPECT_EQ(vorpa_cx2_sum(ack, 12), 0xFFFF);
}

}  // namespace
