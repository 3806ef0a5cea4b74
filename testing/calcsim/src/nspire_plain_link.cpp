// Plain USB: every packet is one bulk transfer; each of our packets but ACKs
// and NACKs waits for the host's ACK before the next goes out.

#include "nspire_link.hpp"

namespace calcsim::nspire {
namespace {

class PlainLink final : public Link {
public:
    explicit PlainLink(State& state) : engine_(state, Transport::Plain) {}

    std::vector<Bytes> interface_claimed(int number) override {
        // The device can't see claims; the first one stands for the host being ready.
        if (number != 0 || greeted_) return {};
        greeted_ = true;
        if (auto g = engine_.greeting()) return {std::move(*g)};
        return {};
    }

    void device_reset() override {
        engine_.reset();
        greeted_ = false;
        outbox_.clear();
    }

    std::vector<Bytes> bulk_out(std::span<const std::uint8_t> data) override {
        auto outcome = engine_.receive(data);
        std::vector<Bytes> out;
        if (const auto* ack = std::get_if<PacketEngine::HostAck>(&outcome)) {
            outbox_.acknowledged(ack->seq, ack->acked_sid);
        } else if (auto* a = std::get_if<PacketEngine::Answer>(&outcome)) {
            out = std::move(a->ahead);
            if (a->ack) out.push_back(std::move(*a->ack));
            // A new request means the host has moved on from whatever we still held.
            outbox_.replace(std::move(a->replies));
        }
        if (auto next = outbox_.next()) out.push_back(std::move(*next));
        return out;
    }

    bool take_restart() override { return engine_.take_restart(); }

private:
    PacketEngine engine_;
    Outbox outbox_;
    bool greeted_ = false;
};

}  // namespace

std::unique_ptr<Link> make_plain_link(State& state) { return std::make_unique<PlainLink>(state); }

}  // namespace calcsim::nspire
