#pragma once
// Opening a simulated calculator through the back end's USB layer, as the
// device service does before it hands the handle to libvorpa.

#include <cstdint>

#include "usb/usb_handles.hpp"

namespace tessarel::testing {

inline usb::UsbResult<usb::DeviceHandle> open_usb_device(std::uint8_t bus, std::uint8_t address) {
    if (auto started = usb::init_default_context(); !started) return std::unexpected(started.error());
    auto list = usb::DeviceList::get();
    if (!list) return std::unexpected(list.error());
    for (const auto& device : list->devices())
        if (device.bus_number() == bus && device.address() == address) return usb::DeviceHandle::open(device);
    return std::unexpected(usb::UsbError::NotFound);
}

}  // namespace tessarel::testing
