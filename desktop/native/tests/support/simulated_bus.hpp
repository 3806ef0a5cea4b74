#pragma once
// Simulated calculators on the USB bus, seen through the back end's own libusb
// owners. The testbed comes before libusb's first use in the process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "calcsim/echo.hpp"
#include "calcsim/testbed.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::testing {

// A device that only the USB layer answers, with the given product and string.
inline calcsim::DeviceConfig bare_calculator(std::uint8_t address, std::uint16_t product,
                                             std::optional<std::string> name) {
    calcsim::DeviceConfig config = calcsim::echo_config(product);
    config.address = address;
    config.product = std::move(name);
    return config;
}

// The device at bus 1 and `address` as libusb lists it now; null when absent.
inline usb::DeviceRef find_device(std::uint8_t address) {
    if (!usb::init_default_context()) return {};
    auto list = usb::DeviceList::get();
    if (!list) return {};
    for (const auto& device : list->devices())
        if (device.bus_number() == 1 && device.address() == address) return device;
    return {};
}

// libusb learns of an unplug a moment later; true once it lists the device no more.
inline bool wait_until_gone(std::uint8_t address) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (find_device(address)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessarel::testing
