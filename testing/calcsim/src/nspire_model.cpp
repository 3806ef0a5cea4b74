// The model's thread: waits for what the host does, lets the link answer it
// and queues the answers, with the byte-count unplug, the answer delay and the
// restart after an install.

#include <algorithm>
#include <thread>

#include "nspire_link.hpp"
#include "nspire_model.hpp"

namespace calcsim::nspire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleWait = 1s;
constexpr auto kRestartDelay = 300ms;  // lets the host read the ACK of its close first

// Picks the first bulk endpoint of the wanted direction. Bit 7 of a USB endpoint address is set
// for IN, so 0x81 is IN and 0x01 is OUT.
std::uint8_t endpoint(const DeviceConfig& usb, bool in, std::uint8_t fallback) {
    const auto it = std::ranges::find_if(usb.endpoints, [in](const EndpointConfig& e) {
        return ((e.address & 0x80) != 0) == in && e.type == TransferType::Bulk;
    });
    return it == usb.endpoints.end() ? fallback : it->address;
}

class Model final : public DeviceModel {
public:
    explicit Model(std::shared_ptr<State> state)
        : state_(std::move(state)),
          link_(state_->config.transport == Transport::Cx2 ? make_cx2_link(*state_) : make_plain_link(*state_)),
          in_(endpoint(state_->config.usb, true, 0x81)),
          out_(endpoint(state_->config.usb, false, 0x01)) {}

    // Loops until the port reports Unplugged. Calling unplug() does not end the loop by itself;
    // the event does.
    void run(DevicePort& port) override {
        std::optional<Clock::time_point> restart_at;
        for (;;) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
            // Shortens the wait so that a pending restart is not held up by an idle port. A time
            // already past clamps to 0 ms. The cast drops fractions of a millisecond, so the wait
            // may end slightly early and the loop goes round again.
            if (restart_at)
                wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*restart_at - Clock::now()),
                                  0ms, wait);
            const auto event = port.next_event(wait);
            if (restart_at && Clock::now() >= *restart_at) {
                restart_at.reset();
                port.unplug();
            }
            if (!event) continue;
            if (std::holds_alternative<Unplugged>(*event)) return;

            std::vector<Bytes> out;
            bool unplug_now = false;
            std::optional<std::uint64_t> limit;
            std::chrono::milliseconds delay{0};
            {
                // Held while the faults are read and the link works, and released before the sleep
                // and the sends. Changed faults take effect with the next event.
                const std::lock_guard lock(state_->mutex);
                limit = state_->config.faults.unplug_after_bytes;
                delay = state_->config.faults.answer_delay;
                if (const auto* bulk = std::get_if<BulkOut>(&*event)) {
                    // Data for another endpoint is neither counted nor answered.
                    if (bulk->endpoint == out_) {
                        unplug_now = reaches_limit(bulk->data.size(), limit);
                        if (!unplug_now) out = link_->bulk_out(bulk->data);
                    }
                } else if (const auto* claim = std::get_if<InterfaceClaimed>(&*event)) {
                    out = link_->interface_claimed(claim->number);
                } else if (std::holds_alternative<DeviceReset>(*event)) {
                    link_->device_reset();
                }
                if (link_->take_restart()) restart_at = Clock::now() + kRestartDelay;
            }
            if (unplug_now) {
                port.unplug();
                continue;
            }
            // One delay for the whole answer, not one per transfer.
            if (!out.empty() && delay > 0ms) std::this_thread::sleep_for(delay);
            for (auto& transfer : out) {
                if (reaches_limit(transfer.size(), limit)) {
                    port.unplug();
                    // The remaining transfers of this answer are dropped.
                    break;
                }
                port.send_in(in_, std::move(transfer));
            }
        }
    }

private:
    // The transfer that brings the bulk bytes to the limit is not carried.
    bool reaches_limit(std::size_t size, std::optional<std::uint64_t> limit) {
        // Host and calculator bytes share one total, counted even without a limit and not cleared
        // by a device reset. With a limit of 100 and 60 bytes counted, a 40-byte transfer triggers
        // the unplug.
        bytes_ += size;
        return limit && bytes_ >= *limit;
    }

    // Must stay the first member: members initialise in declaration order, and the link and both
    // endpoints are set up from it.
    std::shared_ptr<State> state_;
    std::unique_ptr<Link> link_;
    std::uint8_t in_;
    std::uint8_t out_;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::unique_ptr<DeviceModel> make_model(std::shared_ptr<State> state) { return std::make_unique<Model>(std::move(state)); }

}  // namespace calcsim::nspire
