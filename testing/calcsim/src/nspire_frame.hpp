#pragma once
// CX II frames: a 12-byte header and a 16-bit ones'-complement checksum;
// service packets travel as the data of service-4 frames.

#include <cstddef>
#include <cstdint>
#include <span>

#include "calcsim/nspire.hpp"

namespace calcsim::nspire {

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::uint8_t kHostNode = 0xFE;
inline constexpr std::uint8_t kCalculatorNode = 0x01;
inline constexpr std::uint8_t kAckBit = 0x80;
inline constexpr std::uint8_t kWantsAck = 0x01;

enum FrameService : std::uint8_t {
    kHello = 1,    // the calculator opens the conversation
    kConnect = 2,  // the host's answer (its clock) completes the connection
    kPackets = 4,  // service packets
    kStatus = 8,
};

// Big-endian 16-bit words (an odd last byte is a high byte) added with
// end-around carry.
std::uint16_t frame_sum(std::span<const std::uint8_t> bytes);

struct Frame {
    std::uint8_t byte0 = 0;
    std::uint8_t service = 0;
    std::uint8_t src = kCalculatorNode;
    std::uint8_t dst = kHostNode;
    std::uint8_t byte4 = 0;
    std::uint8_t flags = 0;
    std::uint16_t seq = 0;
    Bytes data;
};

// The wire bytes with length and checksum set.
Bytes encode(const Frame& frame);

// One frame from one bulk transfer; intact when its length field is at least
// 12 and matches the transfer and its sum checks.
ReceivedFrame decode_frame(std::span<const std::uint8_t> raw);

// The acknowledgement of a received frame.
Bytes acknowledgement(const FrameHeader& frame);

}  // namespace calcsim::nspire
