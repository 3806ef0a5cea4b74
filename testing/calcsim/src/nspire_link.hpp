#pragma once
// A transport of the calculator: what it sends for each thing the host does.
// The caller holds the state's lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nspire_engine.hpp"
#include "nspire_state.hpp"

namespace calcsim::nspire {

class Link {
public:
    virtual ~Link() = default;
    // Each result is the IN transfers to queue, in order.
    virtual std::vector<Bytes> interface_claimed(int number) = 0;
    virtual void device_reset() = 0;
    virtual std::vector<Bytes> bulk_out(std::span<const std::uint8_t> data) = 0;
    // True once, when the calculator should restart (go away) soon.
    virtual bool take_restart() = 0;
};

std::unique_ptr<Link> make_plain_link(State& state);
std::unique_ptr<Link> make_cx2_link(State& state);

// Our packets one at a time: the next goes out once the host has acknowledged
// the one before.
class Outbox {
public:
    void replace(std::vector<Outgoing> items) {
        items_.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        head_sent_ = false;
    }
    void push(Outgoing item) { items_.push_back(std::move(item)); }
    void clear() { replace({}); }
    // Drops the head when the acknowledgement is for it.
    void acknowledged(std::uint16_t seq, std::uint16_t tag) {
        if (head_sent_ && items_.front().seq == seq && items_.front().tag == tag) {
            items_.pop_front();
            head_sent_ = false;
        }
    }
    // The head when it has yet to go out.
    std::optional<Bytes> next() {
        if (items_.empty() || head_sent_) return std::nullopt;
        head_sent_ = true;
        return items_.front().wire;
    }

private:
    std::deque<Outgoing> items_;
    bool head_sent_ = false;
};

}  // namespace calcsim::nspire
