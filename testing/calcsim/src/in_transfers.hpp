#pragma once
// The data a device has queued on one IN endpoint, cut into host reads the way
// USB does: a transfer ends with a short packet, or with a zero-length packet
// when its size is a multiple of the endpoint's max packet size.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "calcsim/testbed.hpp"

namespace calcsim {

class InTransfers {
public:
    explicit InTransfers(std::uint16_t max_packet_size) : max_packet_size_(max_packet_size) {}

    void push(Bytes data) { queue_.push_back({std::move(data), 0}); }
    bool empty() const { return queue_.empty(); }
    void clear() { queue_.clear(); }

    // Fills one host read; answers the bytes it took. A read that fills up just
    // as a transfer's data ends leaves that transfer's zero-length packet for
    // the next read, as on a real bus.
    std::size_t take(std::span<std::uint8_t> read);

private:
    struct Transfer {
        Bytes data;
        std::size_t sent;
    };
    std::uint16_t max_packet_size_;
    std::deque<Transfer> queue_;
};

}  // namespace calcsim
