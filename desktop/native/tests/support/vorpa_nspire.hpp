#pragma once
// Simulated TI-Nspire calculators for the libvorpa tests: plug one into a
// testbed and open it the way the device service does.

#include <utility>

#include "calcsim/nspire.hpp"
#include "vorpa_usb.hpp"
#include "vorpa/calc_handle.hpp"

namespace tessarel::testing {

struct PluggedNspire {
    calcsim::PluggedDevice* device;
    calcsim::nspire::Calculator calculator;
};

inline calcsim::nspire::Config nspire_config(calcsim::nspire::Transport transport) {
    return transport == calcsim::nspire::Transport::Cx2 ? calcsim::nspire::cx2_config()
                                                        : calcsim::nspire::cx_config();
}

inline PluggedNspire plug_nspire(calcsim::Testbed& testbed, calcsim::nspire::Config config) {
    auto made = calcsim::nspire::make_device(std::move(config));
    auto& device = testbed.plug(made.usb, std::move(made.model));
    return {&device, made.calculator};
}

inline vorpa::CalcResult<vorpa::CalcHandle> open_nspire(const PluggedNspire& plugged) {
    auto usb = open_usb_device(plugged.device->config().bus, plugged.device->config().address);
    if (!usb) return std::unexpected(vorpa::CalcError::usb(usb.error()));
    return vorpa::CalcHandle::create(std::move(*usb));
}

}  // namespace tessarel::testing
