// Service packets without USB: their wire form, the receive checks, ACK and
// NACK layout, and the state steps that send nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../libvorpa/src/vorpa_internal.h"
#include "vorpa/vorpa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Zeroed apart from addresses, service ids and sequence: it has no USB handle, is not a CX2 and is
// in no service. Tests change single fields to reach the other paths.
vorpa_handle plain_handle() {
    vorpa_handle h{};
    h.host_addr = 0x6400;
    h.dev_addr = 0x6401;
    h.host_sid = 0x8000;
    h.dev_sid = 0x4060;
    h.seq = 7;
    return h;
}

// vorpa_wire_finish works in place: afterwards the packet itself is in wire order with both sums
// filled in. A test that wants to read its fields again must call vorpa_wire_unfinish first.
Bytes wire_bytes(vorpa_packet& packet) {
    const std::size_t length = vorpa_wire_finish(&packet);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    return Bytes(bytes, bytes + length);
}

// A host packet whose payload of `length` bytes follows a 32-bit length.
vorpa_packet big_packet(std::uint32_t length) {
    const vorpa_handle h = plain_handle();
    vorpa_packet packet;
    vorpa_packet_new(&packet, &h);
    // The size byte holds only a marker here. The true length stands in the first four data bytes
    // and the payload starts after them.
    packet.data_size = VORPA_BIG_PACKET;
    vorpa_put32(packet.data, length);
    // The length must be at most 1440, the most the data area holds behind its prefix; this helper
    // does not check it.
    std::memset(packet.data + 4, 0x5C, length);
    return packet;
}

// A packet as it arrives: wire bytes copied into a fresh area.
vorpa_packet arrived(const Bytes& wire) {
    vorpa_packet area;
    // Bytes beyond the copied ones are known zeros, so a check that looked too far would give the
    // same result on each run.
    std::memset(&area, 0, sizeof area);
    std::memcpy(&area, wire.data(), wire.size());
    return area;
}

TEST(VorpaPacket, NewPacketCarriesTheHandlesAddressesAndSequence) {
    vorpa_handle h = plain_handle();
    vorpa_packet packet;
    // Filling with 0xAB first proves that the zeros found below, in data_size and far into data,
    // were written by vorpa_packet_new.
    std::memset(&packet, 0xAB, sizeof packet);
    ASSERT_EQ(vorpa_packet_new(&packet, &h), &packet);
    EXPECT_EQ(packet.src_addr, 0x6400);
    EXPECT_EQ(packet.src_sid, 0x8000);
    EXPECT_EQ(packet.dst_addr, 0x6401);
    EXPECT_EQ(packet.dst_sid, 0x4060);
    EXPECT_EQ(packet.seq, 7);
    EXPECT_EQ(packet.data_size, 0);
    EXPECT_EQ(packet.data[100], 0);
    h.is_cx2 = 1;
    // For a CX2 the packet starts with sequence 0, although the handle's own is still 7.
    EXPECT_EQ(vorpa_packet_new(&packet, &h)->seq, 0);
}

// The header takes 16 bytes: magic at 0, source address and service id at 2 and 4, destination
// ones at 6 and 8, data sum at 10, data size at 12, sequence at 14 and header sum at 15. The
// payload follows at 16.
TEST(VorpaPacket, WireFormIsBigEndianWithBothSums) {
    vorpa_handle h = plain_handle();
    vorpa_packet packet;
    vorpa_packet_new(&packet, &h);
    packet.data_size = 3;
    packet.data[0] = '1';
    packet.data[1] = '2';
    packet.data[2] = '3';
    const Bytes wire = wire_bytes(packet);
    const std::uint16_t crc = vorpa_crc16(reinterpret_cast<const std::uint8_t*>("123"), 3);
    Bytes expected{0x54, 0xFD, 0x64, 0x00, 0x80, 0x00, 0x64, 0x01, 0x40, 0x60,
                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc), 3, 0, 7, 0, '1', '2', '3'};
    std::uint8_t sum = 0;
    // The header sum adds the first 15 bytes modulo 256. These include the data sum, so the CRC
    // has to be in place before this sum is taken.
    for (int i = 0; i < 15; ++i) sum = static_cast<std::uint8_t>(sum + expected[i]);
    expected[15] = sum;
    EXPECT_EQ(wire, expected);
    // Back in host order, the packet reads as before.
    vorpa_wire_unfinish(&packet);
    EXPECT_EQ(packet.src_sid, 0x8000);
    EXPECT_EQ(packet.magic, 0x54FD);
}

TEST(VorpaPacket, BigPacketCoversItsLengthAndPayload) {
    vorpa_packet packet = big_packet(300);
    const Bytes wire = wire_bytes(packet);
    ASSERT_EQ(wire.size(), 16u + 4 + 300);
    // The data sum covers the four length bytes as well as the payload: 4 + 300 = 304 bytes from
    // offset 16.
    EXPECT_EQ(vorpa_get16(wire.data() + 10), vorpa_crc16(wire.data() + 16, 304));

    vorpa_packet in = arrived(wire);
    ASSERT_EQ(vorpa_wire_check(&in, wire.size()), VORPA_OK);
    // Both accessors hide the prefix: the length is 300, not 304, and the data pointer starts four
    // bytes in.
    EXPECT_EQ(vorpa_packet_data_len(&in), 300u);
    EXPECT_EQ(vorpa_packet_data(&in), in.data + 4);
}

// Each case damages one byte of a good packet, so a refusal can be traced to one check. Every
// check runs on a fresh copy because vorpa_wire_check turns the header to host order in place.
TEST(VorpaPacket, ReceiveChecksRefuseDamage) {
    vorpa_handle h = plain_handle();
    vorpa_packet packet;
    vorpa_packet_new(&packet, &h);
    packet.data_size = 4;
    std::memcpy(packet.data, "\x01\x02\x03\x04", 4);
    const Bytes good = wire_bytes(packet);
    {
        vorpa_packet in = arrived(good);
        ASSERT_EQ(vorpa_wire_check(&in, good.size()), VORPA_OK);
        EXPECT_EQ(in.src_sid, 0x8000);  // header back in host order
        EXPECT_EQ(in.dst_sid, 0x4060);
        EXPECT_EQ(vorpa_packet_data_len(&in), 4u);
    }
    const struct {
        const char* what;
        // Byte 1 is the low half of the magic, 11 the low half of the data sum, 15 the header sum
        // and 17 the second payload byte.
        std::size_t byte;       // the wire byte raised by one
        bool keep_header_sum;   // raise the header sum too, so only that field is wrong
    } cases[] = {
        {"magic 0x54FE", 1, true},
        {"header sum off by one", 15, false},
        {"data sum changed", 11, true},
        {"data byte changed", 17, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = good;
        ++wire[c.byte];
        // Raising a header byte and the sum by one each keeps the header sum right, even when a
        // byte wraps. Without this the header sum would refuse the packet and hide the check under
        // test. A payload byte is outside that sum and needs no such repair.
        if (c.keep_header_sum) ++wire[15];
        vorpa_packet in = arrived(wire);
        EXPECT_EQ(vorpa_wire_check(&in, wire.size()), VORPA_ERR_BAD_PACKET);
    }
}

TEST(VorpaPacket, ShortReadIsRefusedBeforeTheChecks) {
    // An all-zero header would fail anyway; stale bytes of an earlier good
    // packet would not, so the count that arrived decides.
    vorpa_handle h = plain_handle();
    vorpa_packet packet;
    vorpa_packet_new(&packet, &h);
    const Bytes good = wire_bytes(packet);
    vorpa_packet in = arrived(good);
    // All 16 bytes of a good header are in the area, but only 15 are said to have arrived. That
    // count alone causes the refusal; with 16, a packet without payload passes.
    EXPECT_EQ(vorpa_wire_check(&in, 15), VORPA_ERR_BAD_PACKET);
    in = arrived(good);
    EXPECT_EQ(vorpa_wire_check(&in, 16), VORPA_OK);
}

TEST(VorpaPacket, BigLengthMustFitTheArea) {
    // 1440 is the largest payload accepted, which makes 16 + 4 + 1440 = 1460 bytes on the wire.
    vorpa_packet packet = big_packet(1440);
    const Bytes full = wire_bytes(packet);
    vorpa_packet in = arrived(full);
    EXPECT_EQ(vorpa_wire_check(&in, full.size()), VORPA_OK);

    // One byte more than the area holds: refused without reading past it.
    Bytes too_long = full;
    // The length prefix is the first thing in the data area, hence offset 16.
    vorpa_put32(too_long.data() + 16, 1441);
    in = arrived(too_long);
    EXPECT_EQ(vorpa_wire_check(&in, too_long.size()), VORPA_ERR_BAD_PACKET);
}

// The answer goes back to the service id the packet came from, repeats its sequence, and carries
// as two payload bytes the id it was sent to, high byte first: 0x8000 gives 0x80, 0x00. The source
// id tells the kind: 0xFF for an ACK, 0xFE for an ACK of sequence 0, and 0xD3 for a NACK whatever
// the sequence.
TEST(VorpaPacket, AckAndNackAnswerTheReceivedPacket) {
    const vorpa_handle h = plain_handle();
    vorpa_packet received;
    std::memset(&received, 0, sizeof received);
    received.src_sid = 0x4060;
    received.dst_sid = 0x8000;
    const struct {
        const char* what;
        std::uint8_t seq;
        bool nack;
        std::uint16_t src_sid;
    } cases[] = {
        {"ACK", 9, false, 0xFF},
        {"ACK of sequence 0", 0, false, 0xFE},
        {"NACK", 9, true, 0xD3},
        {"NACK of sequence 0", 0, true, 0xD3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.seq = c.seq;
        // Left unset on purpose of the check: the values compared below have to come from
        // vorpa_wire_answer.
        vorpa_packet answer;
        vorpa_wire_answer(&answer, &h, &received, c.nack);
        EXPECT_EQ(answer.src_addr, 0x6400);
        EXPECT_EQ(answer.src_sid, c.src_sid);
        EXPECT_EQ(answer.dst_addr, 0x6401);
        EXPECT_EQ(answer.dst_sid, 0x4060);
        EXPECT_EQ(answer.data_size, 2);
        EXPECT_EQ(answer.ack_byte, 0x0A);
        EXPECT_EQ(answer.seq, c.seq);
        EXPECT_EQ(answer.data[0], 0x80);
        EXPECT_EQ(answer.data[1], 0x00);
    }
}

TEST(VorpaPacket, MaxPayloadDependsOnTheTransport) {
    vorpa_handle h = plain_handle();
    EXPECT_EQ(vorpa_max_payload(&h), 254u);
    h.is_cx2 = 1;
    EXPECT_EQ(vorpa_max_payload(&h), 1440u);
}

// Both lengths are one above the limit of their transport, 254 and 1440. A longer payload is
// refused and not split, so callers must cut it up themselves.
TEST(VorpaPacket, PayloadsLongerThanOnePacketAreRefusedBeforeSending) {
    // No USB handle: a refusal must come before any transfer is tried.
    vorpa_handle h = plain_handle();
    const Bytes payload(1441, 0);
    EXPECT_EQ(vorpa_data_write(&h, payload.data(), 255), VORPA_ERR_INVALID);
    h.is_cx2 = 1;
    EXPECT_EQ(vorpa_data_write(&h, payload.data(), 1441), VORPA_ERR_INVALID);
}

// Opening a service only records the device's service id and sets in_service, which is why it
// works without USB. A second open is refused and leaves the first id, 0x4020, in place; the
// service must be closed before another is opened.
TEST(VorpaService, OpenTwiceIsBusyAndClosingNothingSendsNothing) {
    vorpa_handle h = plain_handle();
    EXPECT_EQ(vorpa_service_disconnect(&h), VORPA_OK);  // no USB handle: nothing was sent
    EXPECT_EQ(h.host_sid, 0x8000);
    ASSERT_EQ(vorpa_service_connect(&h, 0x4020), VORPA_OK);
    EXPECT_EQ(h.dev_sid, 0x4020);
    EXPECT_EQ(h.in_service, 1);
    EXPECT_EQ(vorpa_service_connect(&h, 0x4060), VORPA_ERR_BUSY);
    EXPECT_EQ(h.dev_sid, 0x4020);
}

// The handle owns the queued buffers. Opening a service frees them and resets the count, so
// payloads left from an earlier service cannot be read as answers in the new one.
TEST(VorpaService, OpeningDropsQueuedCx2Payloads) {
    vorpa_handle h = plain_handle();
    h.is_cx2 = 1;
    for (int i = 0; i < 3; ++i) {
        // The buffers come from malloc because the C code releases them.
        h.cx2_queue[i] = static_cast<std::uint8_t*>(std::malloc(4));
        h.cx2_queue_len[i] = 4;
    }
    h.cx2_queue_count = 3;
    ASSERT_EQ(vorpa_service_connect(&h, 0x4060), VORPA_OK);
    EXPECT_EQ(h.cx2_queue_count, 0);
    EXPECT_EQ(h.cx2_queue[0], nullptr);  // freed; the leak checker sees the rest
}

}  // namespace
