// The simulated TI-Nspire's wire forms: checksums, packet and frame layouts,
// and the checks it applies to what it receives.

#include <gtest/gtest.h>

#include <string_view>

#include "../src/nspire_fields.hpp"
#include "../src/nspire_frame.hpp"
#include "../src/nspire_packet.hpp"

namespace calcsim::nspire {
namespace {

// Pins the byte layouts of packets and frames by encoding known values, comparing the result with
// literal bytes, and decoding good and damaged copies. Packets carry a header sum and a separate
// data sum, and decode names the flaw it found; frames have one checksum over header and data, and
// decode_frame is asked just whether the frame is intact. The padded text fields used inside
// payloads are written and read back as well. The tests share no state.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(NspireWire, Crc16CheckValues) {
    const struct {
        Bytes data;
        std::uint16_t crc;
    } cases[] = {
        {bytes_of("123456789"), 0x507F},
        {bytes_of("abc"), 0x11ED},
        {{}, 0x0000},
        {{0x01}, 0x0100},
    };
    // The size is enough to name the failing case, since the four inputs have different lengths.
    for (const auto& c : cases) EXPECT_EQ(crc16(c.data), c.crc) << c.data.size() << " bytes";
}

TEST(NspireWire, AckPacketLayout) {
    const auto wire = encode(Packet{.src_addr = 0x6401,
                                    .src_sid = 0xFF,
                                    .dst_addr = 0x6400,
                                    .dst_sid = 0x8000,
                                    .ack_byte = 0x0A,
                                    .seq = 5,
                                    .payload = {0x40, 0x60}});
    // Bytes 10 and 11 hold the data sum 0x6040, byte 12 the payload size. Byte 15 is the low byte
    // of the sum of the 15 bytes before it: they add up to 0x44A, so 0x4A.
    EXPECT_EQ(wire, (Bytes{0x54, 0xFD, 0x64, 0x01, 0x00, 0xFF, 0x64, 0x00, 0x80, 0x00, 0x60, 0x40, 0x02, 0x0A, 0x05,
                           0x4A, 0x40, 0x60}));
}

TEST(NspireWire, PayloadsAbove254GoAsBigPackets) {
    for (const std::size_t size : {254u, 255u, 1440u}) {
        const auto wire = encode(Packet{.src_addr = 1, .src_sid = 2, .dst_addr = 3, .dst_sid = 4,
                                        .ack_byte = 0, .seq = 0, .payload = Bytes(size, 0xAB)});
        const bool big = size > 254;
        // A size byte of 255 marks the big form, which has four more header bytes, so 254 is the
        // largest payload a small packet can state. The wire sizes are 270 for 254 bytes, 275 for
        // 255 and 1460 for 1440.
        EXPECT_EQ(wire[12], big ? 255 : size) << size;
        EXPECT_EQ(wire.size(), 16 + (big ? 4 : 0) + size) << size;
        const auto d = decode(wire);
        EXPECT_TRUE(d.record.intact) << size;
        EXPECT_EQ(d.record.payload.size(), size);
    }
}

TEST(NspireWire, ReceivedPacketChecks) {
    const auto good = encode(Packet{.src_addr = 0x6400, .src_sid = 0x8000, .dst_addr = 0x6401, .dst_sid = 0x4060,
                                    .ack_byte = 0, .seq = 1, .payload = {0x0E, 0x01, 0x02}});
    // The encoder writes any length it is given, which lets the test build a packet of 1441 bytes
    // that only the decoder turns down.
    const auto big = [](std::uint32_t length) {
        Bytes w = encode(Packet{.src_addr = 0x6400, .src_sid = 0x8000, .dst_addr = 0x6401, .dst_sid = 0x4060,
                                .ack_byte = 0, .seq = 0, .payload = Bytes(length, 0x11)});
        return w;
    };
    auto header_off = good;
    header_off[15] = static_cast<std::uint8_t>(header_off[15] + 1);
    auto magic = good;
    // This also puts the header sum out by one, yet the expected flaw is Magic, so the magic has
    // to be checked before the sum.
    magic[1] = 0xFE;
    auto data_off = good;
    // Byte 17 is the second payload byte. The header sum covers only the first 15 bytes, so it
    // still matches and the data sum alone fails.
    data_off[17] ^= 0x40;
    const Bytes truncated(good.begin(), good.end() - 1);
    auto extra = good;
    extra.push_back(0);
    const struct {
        const char* what;
        Bytes wire;
        PacketFlaw flaw;
    } cases[] = {
        {"good", good, PacketFlaw::None},
        {"header sum off by one", header_off, PacketFlaw::HeaderSum},
        {"magic 0x54FE", magic, PacketFlaw::Magic},
        {"data changed", data_off, PacketFlaw::DataSum},
        {"a byte short", truncated, PacketFlaw::Length},
        {"a byte over", extra, PacketFlaw::Length},
        {"under 16 bytes", Bytes(good.begin(), good.begin() + 15), PacketFlaw::Short},
        {"big packet of 1440", big(1440), PacketFlaw::None},
        {"big packet of 1441", big(1441), PacketFlaw::BigLength},
    };
    for (const auto& c : cases) {
        const auto d = decode(c.wire);
        EXPECT_EQ(d.flaw, c.flaw) << c.what;
        EXPECT_EQ(d.record.intact, c.flaw == PacketFlaw::None) << c.what;
    }
}

TEST(NspireWire, SpoiledSumsFailTheirOwnCheck) {
    const auto good = encode(Packet{.src_addr = 0x6401, .src_sid = 0x4060, .dst_addr = 0x6400, .dst_sid = 0x8000,
                                    .ack_byte = 0, .seq = 3, .payload = {0xFF, 0x00}});
    auto header = good;
    spoil_header_sum(header);
    EXPECT_EQ(decode(header).flaw, PacketFlaw::HeaderSum);
    auto data = good;
    // The data sum lies among the bytes the header sum covers, but the packet must still be
    // reported as DataSum and not as HeaderSum.
    spoil_data_sum(data);
    EXPECT_EQ(decode(data).flaw, PacketFlaw::DataSum);
}

TEST(NspireWire, PaddedTexts) {
    const struct {
        std::string_view text;
        // The field is the text filled with zeros to at least eight characters, plus one closing
        // zero: "/a" takes 9 bytes, and nine characters take 10.
        std::size_t width;
    } cases[] = {{"", 9}, {"/a", 9}, {"12345678", 9}, {"123456789", 10}};
    for (const auto& c : cases) {
        Bytes out;
        // The 0x77 after the field shows that the reader consumes the whole padding and stops
        // right behind it.
        FieldWriter(out).padded_text(c.text).u8(0x77);
        ASSERT_EQ(out.size(), c.width + 1) << c.text;
        FieldReader r(out);
        EXPECT_EQ(r.padded_text(), std::string(c.text));
        EXPECT_EQ(r.u8(), 0x77) << c.text;
    }
    // The host's "hs0" of 0x2001 and "/a".
    Bytes attr;
    FieldWriter(attr).u16(0x2001).padded_text("/a").u8(0);
    EXPECT_EQ(attr, (Bytes{0x20, 0x01, 0x2F, 0x61, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A padded text needs its zero and its full width.
    const Bytes no_zero{'a', 'b'};
    EXPECT_FALSE(FieldReader(no_zero).padded_text());
    const Bytes short_pad{'a', 0, 0};
    EXPECT_FALSE(FieldReader(short_pad).padded_text());
}

TEST(NspireWire, FrameChecksumExamples) {
    // The host's service-1 answer with sequence number 0.
    const auto answer = encode(Frame{.byte0 = 0, .service = 1, .src = 0xFE, .dst = 0x01, .byte4 = 0, .flags = 0,
                                     .seq = 0, .data = {0x80}});
    // The length 0x0D counts the 12 header bytes and one data byte. The other 16-bit words add up
    // to 0x7E10 with the carry brought round, and the checksum is the complement, 0x81EF, so the
    // sum over the whole frame is 0xFFFF.
    EXPECT_EQ(answer, (Bytes{0x00, 0x01, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x81, 0xEF, 0x80}));
    EXPECT_EQ(frame_sum(answer), 0xFFFF);

    FrameHeader from_calculator{.byte0 = 0, .service = 0x02, .src = 0x01, .dst = 0xFE, .byte4 = 0, .flags = 0x01,
                                .length = 13, .seq = 7, .checksum = 0};
    // The acknowledgement sets the top bit of the service (0x02 becomes 0x82), swaps source and
    // destination, keeps the sequence number and clears the flags. It has no data, hence length
    // 12.
    EXPECT_EQ(acknowledgement(from_calculator),
              (Bytes{0x00, 0x82, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x07, 0x01, 0x69}));
}

TEST(NspireWire, FrameSumTakesAnOddLastByteAsHighByte) {
    EXPECT_EQ(frame_sum(Bytes{0x12}), 0x1200);
    // 0xFFFF + 0x0002 is 0x10001; the carry is added back to 0x0001, giving 0x0002.
    EXPECT_EQ(frame_sum(Bytes{0xFF, 0xFF, 0x00, 0x02}), 0x0002);  // end-around carry
}

TEST(NspireWire, AFrameIsRefusedWhenAnyByteIsOff) {
    const auto good = encode(Frame{.byte0 = 0, .service = 4, .src = 0xFE, .dst = 0x01, .byte4 = 0, .flags = 1,
                                   .seq = 0x1234, .data = {1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_EQ(good.size(), 20u);
    EXPECT_TRUE(decode_frame(good).intact);
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        // Flipping this bit moves one 16-bit word by 0x1000 or 0x0010, which can't leave an
        // end-around sum unchanged, so damage to the length or the checksum itself is caught too.
        bad[i] ^= 0x10;
        EXPECT_FALSE(decode_frame(bad).intact) << "byte " << i;
    }
    // 14 bytes hold a full header that still states a length of 20; the 11 bytes below don't even
    // fill the header.
    EXPECT_FALSE(decode_frame(Bytes(good.begin(), good.begin() + 14)).intact);
    EXPECT_FALSE(decode_frame(Bytes(good.begin(), good.begin() + 11)).intact);
}

}  // namespace
}  // namespace calcsim::nspire
