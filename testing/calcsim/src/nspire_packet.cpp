/*
 * Turns packets into wire bytes and back, and can damage finished ones on purpose. The header sum
 * covers the data sum, so the data sum has to be written first and the header sealed after each
 * change to it. Decoding keeps what it could read even from a bad packet and records the first
 * flaw it finds.
 */
#include "nspire_packet.hpp"

#include <numeric>

#include "nspire_fields.hpp"

namespace calcsim::nspire {
namespace {

std::uint16_t read16(std::span<const std::uint8_t> raw, std::size_t at) {
    return static_cast<std::uint16_t>(raw[at] << 8 | raw[at + 1]);
}

void write16(Bytes& wire, std::size_t at, std::uint16_t v) {
    wire[at] = static_cast<std::uint8_t>(v >> 8);
    wire[at + 1] = static_cast<std::uint8_t>(v);
}

void seal_header(Bytes& wire) { wire[15] = header_sum(std::span(wire).first(15)); }

}  // namespace

// The byte enters at the top of the register instead of being XORed into its
// low byte: not the common reflected CRC-16 with this polynomial.
std::uint16_t crc16(std::span<const std::uint8_t> data) {
    // The bytes 01 00 00 take the register through 0x0100 and 0x0001 to 0x1189. Empty data gives
    // 0.
    std::uint16_t crc = 0;
    for (const std::uint8_t b : data) {
        std::uint16_t x = crc & 0xFF;
        x = (x ^ (x << 4)) & 0xFF;
        crc = static_cast<std::uint16_t>(((b << 8) | (crc >> 8)) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
    }
    return crc;
}

std::uint8_t header_sum(std::span<const std::uint8_t> header) {
    // Keeps the low 8 bits: fifteen bytes of 0x20 add up to 0x1E0 and give 0xE0. The span needs at
    // least 15 bytes and may be a whole packet.
    return static_cast<std::uint8_t>(std::accumulate(header.begin(), header.begin() + 15, 0u));
}

Bytes encode(const Packet& packet) {
    Bytes wire;
    FieldWriter w(wire);
    // 254 bytes still fit the size byte; from 255 on, that byte holds the mark instead. The upper
    // limit of 1440 is not enforced here, but decode reports it.
    const bool big = packet.payload.size() > kMaxSmallPayload;
    w.u16(kPacketMagic).u16(packet.src_addr).u16(packet.src_sid).u16(packet.dst_addr).u16(packet.dst_sid);
    w.u16(0);  // data sum, below
    w.u8(big ? kBigPacketMark : static_cast<std::uint8_t>(packet.payload.size()));
    w.u8(packet.ack_byte).u8(packet.seq).u8(0);
    if (big) w.u32(static_cast<std::uint32_t>(packet.payload.size()));
    wire.insert(wire.end(), packet.payload.begin(), packet.payload.end());
    // Starts right after the header, so a big packet's length field is covered as well.
    write16(wire, 10, crc16(std::span(wire).subspan(kHeaderSize)));
    seal_header(wire);
    return wire;
}

DecodedPacket decode(std::span<const std::uint8_t> raw) {
    DecodedPacket d;
    d.record.raw.assign(raw.begin(), raw.end());
    if (raw.size() < kHeaderSize) {
        d.flaw = PacketFlaw::Short;
        return d;
    }
    auto& h = d.record.header;
    h.magic = read16(raw, 0);
    h.src_addr = read16(raw, 2);
    h.src_sid = read16(raw, 4);
    h.dst_addr = read16(raw, 6);
    h.dst_sid = read16(raw, 8);
    h.data_sum = read16(raw, 10);
    h.data_size = raw[12];
    h.ack_byte = raw[13];
    h.seq = raw[14];
    h.header_sum = raw[15];

    std::size_t payload_at = kHeaderSize;
    std::size_t payload_size = h.data_size;
    d.big = h.data_size == kBigPacketMark;
    if (d.big) {
        // Without the four length bytes there is no payload to find, so this returns before the
        // magic and the sums are looked at.
        if (raw.size() < kHeaderSize + 4) {
            d.flaw = PacketFlaw::Length;
            return d;
        }
        payload_at += 4;
        payload_size = static_cast<std::size_t>(read16(raw, 16)) << 16 | read16(raw, 18);
    }
    // Clips the payload to what arrived, so a wrong size can't read past the transfer. The size
    // checks above keep the subtraction from going below zero.
    const auto payload = raw.subspan(payload_at, std::min(payload_size, raw.size() - payload_at));
    d.record.payload.assign(payload.begin(), payload.end());

    // The order decides which flaw is reported: header damage comes before the size checks, since
    // a damaged header makes the sizes meaningless.
    if (h.magic != kPacketMagic) {
        d.flaw = PacketFlaw::Magic;
    } else if (h.header_sum != header_sum(raw)) {
        d.flaw = PacketFlaw::HeaderSum;
    } else if (d.big && payload_size > kMaxBigPayload) {
        d.flaw = PacketFlaw::BigLength;
    } else if (raw.size() != payload_at + payload_size) {
        d.flaw = PacketFlaw::Length;
    } else if (crc16(raw.subspan(kHeaderSize)) != h.data_sum) {
        d.flaw = PacketFlaw::DataSum;
    }
    d.record.intact = d.flaw == PacketFlaw::None;
    return d;
}

void spoil_header_sum(Bytes& wire) { wire[15] = static_cast<std::uint8_t>(wire[15] + 1); }

void spoil_data_sum(Bytes& wire) {
    // Flips one bit in each byte of the sum, so the result always differs from the correct one.
    write16(wire, 10, static_cast<std::uint16_t>(read16(wire, 10) ^ 0x0101));
    seal_header(wire);
}

}  // namespace calcsim::nspire
