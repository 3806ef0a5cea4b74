/*
 * Builds and parses frames. The encoder writes the header with an empty checksum field, appends
 * the data, then fills the field from a sum over the whole buffer. The decoder sums the received
 * bytes with that field included, so one summing routine serves both directions. An
 * acknowledgement is made from a received header and goes through the same encoder.
 */
#include "nspire_frame.hpp"

#include "nspire_fields.hpp"

namespace calcsim::nspire {

std::uint16_t frame_sum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        // The bytes 12 34 F0 0F 01 add up as 0x1234 + 0xF00F = 0x10243, folded to 0x0244, then +
        // 0x0100 = 0x0344.
        sum += static_cast<std::uint32_t>(bytes[i]) << 8 | low;
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

Bytes encode(const Frame& frame) {
    Bytes wire;
    FieldWriter w(wire);
    w.u8(frame.byte0).u8(frame.service).u8(frame.src).u8(frame.dst).u8(frame.byte4).u8(frame.flags);
    // The 16-bit length counts the header too, so data must not exceed 65523 bytes.
    w.u16(static_cast<std::uint16_t>(kFrameHeaderSize + frame.data.size())).u16(frame.seq).u16(0);
    wire.insert(wire.end(), frame.data.begin(), frame.data.end());
    // Needs the checksum field still zero. Storing the complement makes the finished frame add up
    // to 0xFFFF, the value decode_frame tests for.
    const auto checksum = static_cast<std::uint16_t>(~frame_sum(wire));
    wire[10] = static_cast<std::uint8_t>(checksum >> 8);
    wire[11] = static_cast<std::uint8_t>(checksum);
    return wire;
}

ReceivedFrame decode_frame(std::span<const std::uint8_t> raw) {
    ReceivedFrame f;
    f.raw.assign(raw.begin(), raw.end());
    // A transfer too short for a header comes back with only its raw bytes.
    if (raw.size() < kFrameHeaderSize) return f;
    auto& h = f.header;
    h.byte0 = raw[0];
    h.service = raw[1];
    h.src = raw[2];
    h.dst = raw[3];
    h.byte4 = raw[4];
    h.flags = raw[5];
    h.length = static_cast<std::uint16_t>(raw[6] << 8 | raw[7]);
    h.seq = static_cast<std::uint16_t>(raw[8] << 8 | raw[9]);
    h.checksum = static_cast<std::uint16_t>(raw[10] << 8 | raw[11]);
    f.data.assign(raw.begin() + kFrameHeaderSize, raw.end());
    f.intact = h.length >= kFrameHeaderSize && h.length == raw.size() && frame_sum(raw) == 0xFFFF;
    return f;
}

Bytes acknowledgement(const FrameHeader& frame) {
    // Service 4 becomes 0x84. The sequence number is kept and the request for an acknowledgement
    // is cleared.
    return encode(Frame{.byte0 = frame.byte0,
                        .service = static_cast<std::uint8_t>(frame.service | kAckBit),
                        .src = frame.dst,
                        .dst = frame.src,
                        .byte4 = frame.byte4,
                        .flags = static_cast<std::uint8_t>(frame.flags & ~kWantsAck),
                        .seq = frame.seq,
                        .data = {}});
}

}  // namespace calcsim::nspire
