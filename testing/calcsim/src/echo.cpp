/*
 * Simulates a device that sends back whatever arrives on its bulk OUT endpoint, through its IN
 * endpoint, until it is unplugged.
 */
#include "calcsim/echo.hpp"

namespace calcsim {
namespace {

class EchoModel final : public DeviceModel {
public:
    void run(DevicePort& port) override {
        for (;;) {
            const auto event = port.next_event(std::chrono::hours(1));
            // A timeout is no reason to stop; the model simply waits again. Unplugging is the
            // loop's one way out.
            if (!event) continue;
            if (std::holds_alternative<Unplugged>(*event)) return;
            if (const auto* out = std::get_if<BulkOut>(&*event); out && out->endpoint == kEchoOut) {
                port.send_in(kEchoIn, out->data);
            }
        }
    }
};

}  // namespace

DeviceConfig echo_config(std::uint16_t product_id) {
    DeviceConfig config;
    config.product_id = product_id;
    config.manufacturer = "Texas Instruments Inc.";
    config.product = "Echo device";
    // Only the addresses are given; the remaining endpoint fields keep their defaults.
    config.endpoints = {{kEchoIn}, {kEchoOut}};
    return config;
}

std::unique_ptr<DeviceModel> make_echo_model() { return std::make_unique<EchoModel>(); }

}  // namespace calcsim
