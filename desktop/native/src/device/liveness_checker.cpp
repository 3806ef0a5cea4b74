/*
 * Finds open calculators that have been unplugged by asking each for its USB status. A pass copies
 * the open entries out of the registry, drops handles that no longer match them, then asks each
 * calculator through a handle of the checker's own, kept from pass to pass. `own_handles_` is
 * changed without a lock, so passes must not overlap.
 */
#include "device/liveness_checker.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/device_registry.hpp"
#include "log/log.hpp"

namespace tessarel::device {
namespace {

constexpr unsigned kStatusTimeoutMs = 200;

struct OpenDevice {
    DevId id;
    usb::DeviceRef device;
};

std::vector<OpenDevice> open_devices() {
    // Copies the device references so that the lock is free again before any USB transfer, which
    // can take up to 200 ms per calculator.
    return device_registry().read([](const DeviceMap& entries) {
        std::vector<OpenDevice> open;
        for (const auto& [id, entry] : entries)
            if (is_open(entry.state)) open.push_back({id, entry.device});
        return open;
    });
}

// GET_STATUS: anything but "no device" means the calculator is still there.
bool answers_no_device(const usb::DeviceHandle& handle) {
    std::array<std::uint8_t, 2> status{};
    return libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status.data(),
                                   status.size(), kStatusTimeoutMs) == LIBUSB_ERROR_NO_DEVICE;
}

}  // namespace

LivenessChecker::LivenessChecker(events::WindowHandle window) : window_(std::move(window)) {}

void LivenessChecker::pass() {
    const std::vector<OpenDevice> open = open_devices();
    // A handle stays only while its key is open on the same device object; a calculator
    // reconnected under the old key gets a new handle.
    std::erase_if(own_handles_, [&](const auto& item) {
        return std::ranges::none_of(open, [&](const OpenDevice& d) {
            return d.id == item.first && d.device.get() == item.second.device.get();
        });
    });

    for (const auto& [id, device] : open) {
        auto it = own_handles_.find(id);
        if (it == own_handles_.end()) {
            auto opened = usb::DeviceHandle::open(device);
            if (opened) {
                it = own_handles_.emplace(id, OwnHandle{device, std::move(*opened)}).first;
            } else if (opened.error() != usb::UsbError::NoDevice) {
                continue;  // try again next pass
            }
        }
        if (it != own_handles_.end()) {
            // A time-out or a stall counts as an answer here, so a slow or busy calculator keeps
            // its entry.
            if (!answers_no_device(it->second.handle)) continue;
            own_handles_.erase(it);
        }

        // The key may have been taken by another device meanwhile: only this one goes.
        if (auto removed = device_registry().remove_if_device(id, device)) {
            log::log_line(fmt::format("calculator {}:{} unplugged", id.bus_number, id.address));
            events::emit_event(*window_, "removeDevice", id);
        }
    }
}

}  // namespace tessarel::device
