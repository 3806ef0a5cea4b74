/*
 * Hands queued device data to host reads piece by piece, remembering in each transfer how much has
 * gone out.
 */
#include "in_transfers.hpp"

#include <algorithm>

namespace calcsim {

std::size_t InTransfers::take(std::span<std::uint8_t> read) {
    // The caller must check empty() first, since there has to be a front transfer.
    Transfer& front = queue_.front();
    const std::size_t count = std::min(read.size(), front.data.size() - front.sent);
    std::copy_n(front.data.begin() + static_cast<std::ptrdiff_t>(front.sent), count, read.begin());
    front.sent += count;
    if (front.sent == front.data.size()) {
        const bool ends_with_zero_packet = front.data.size() % max_packet_size_ == 0;
        // With 64-byte packets, a 128-byte transfer that fills a 128-byte read stays queued. The
        // next read takes 0 bytes, which makes this false and removes it. A 512-byte read isn't
        // filled, so the transfer goes at once.
        const bool read_filled = count == read.size() && count > 0;
        if (!(ends_with_zero_packet && read_filled)) queue_.pop_front();
    }
    return count;
}

}  // namespace calcsim
