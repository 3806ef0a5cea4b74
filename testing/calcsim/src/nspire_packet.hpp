#pragma once
// Service packets: a 16-byte header with an 8-bit header sum and a CRC-16 over
// the data; payloads above 254 bytes go as big packets with a 32-bit length.

#include <cstddef>
#include <cstdint>
#include <span>

#include "calcsim/nspire.hpp"

namespace calcsim::nspire {

inline constexpr std::uint16_t kPacketMagic = 0x54FD;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxSmallPayload = 254;
inline constexpr std::size_t kMaxBigPayload = 1440;
inline constexpr std::uint8_t kBigPacketMark = 255;
inline constexpr std::uint8_t kAckByte = 0x0A;

std::uint16_t crc16(std::span<const std::uint8_t> data);
std::uint8_t header_sum(std::span<const std::uint8_t> header);  // over bytes 0 to 14

struct Packet {
    std::uint16_t src_addr = 0;
    std::uint16_t src_sid = 0;
    std::uint16_t dst_addr = 0;
    std::uint16_t dst_sid = 0;
    std::uint8_t ack_byte = 0;
    std::uint8_t seq = 0;
    Bytes payload;
};

// The wire bytes with both sums set; a big packet when the payload needs it.
Bytes encode(const Packet& packet);

enum class PacketFlaw { None, Short, Magic, HeaderSum, Length, BigLength, DataSum };

struct DecodedPacket {
    ReceivedPacket record;
    PacketFlaw flaw = PacketFlaw::None;
    bool big = false;
};

// One packet from one bulk transfer: the transfer must hold exactly the packet.
DecodedPacket decode(std::span<const std::uint8_t> raw);

// Faults: spoil an encoded packet's header sum, or its data sum (the header
// sum then made to match, so only the data check fails).
void spoil_header_sum(Bytes& wire);
void spoil_data_sum(Bytes& wire);

}  // namespace calcsim::nspire
