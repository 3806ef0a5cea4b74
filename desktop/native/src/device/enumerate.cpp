/*
 * Compares the USB device list with the registry and probes what is new. The list is read before
 * the lock is taken; then, in a single write step, departed calculators are removed, those lacking
 * a driver are forgotten, and every listed device without an entry is probed. Departures are
 * announced as events, while additions are returned to the caller.
 */
#include "device/enumerate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device/probe.hpp"
#include "log/log.hpp"

namespace tessarel::device {
namespace {

// Removes the entries of calculators no longer on the bus, each announced
// while the lock is still held.
void remove_gone(DeviceMap& entries, const std::vector<usb::DeviceRef>& listed, events::Window& window) {
    // The iterator moves on either by ++ or through erase's result, because erasing invalidates
    // the iterator to the erased entry.
    for (auto it = entries.begin(); it != entries.end();) {
        const DevId id = it->first;
        const bool present = std::ranges::any_of(listed, [&](const usb::DeviceRef& d) { return dev_id_of(d) == id; });
        if (present) {
            ++it;
            continue;
        }
        log::log_line(fmt::format("calculator {}:{} gone", id.bus_number, id.address));
        events::emit_event(window, "removeDevice", id);
        it = entries.erase(it);
    }
}

}  // namespace

Device add_probed_device(DeviceMap& entries, DevId id, DeviceEntry entry, DescriptorReader read) {
    auto descriptor = read(entry.device);
    const std::uint16_t product_id = descriptor ? descriptor->idProduct : 0;
    log::log_line(fmt::format("calculator {}:{} found: PID {:04x}, {}{}", id.bus_number, id.address, product_id,
                              entry.name, entry.needs_driver ? ", needs a driver" : ""));

    // Must come before the insert, which moves `entry` and its name away.
    Device added = make_device(id, entry.name, read_product_flags(entry.device, read), entry.needs_driver);
    entries.insert_or_assign(id, std::move(entry));
    return added;
}

std::expected<std::vector<Device>, std::string> enumerate(const events::WindowHandle& window) {
    if (auto ready = usb::init_default_context(); !ready)
        return std::unexpected(std::string(usb::usb_error_text(ready.error())));
    auto list = usb::DeviceList::get();
    if (!list) return std::unexpected(std::string(usb::usb_error_text(list.error())));
    const std::vector<usb::DeviceRef>& listed = list->devices();

    return device_registry().write([&](DeviceMap& entries) {
        remove_gone(entries, listed, *window);
        // Each call gives a calculator that needed a driver a fresh probe.
        std::erase_if(entries, [](const auto& item) { return item.second.needs_driver; });

        std::vector<usb::DeviceRef> fresh;
        // Runs after both removals, so a calculator that needed a driver counts as fresh again.
        // Known calculators are not probed, which leaves their open connections alone.
        for (const auto& device : listed)
            if (!entries.contains(dev_id_of(device))) fresh.push_back(device);

        std::vector<Device> added;
        for (auto& device : fresh) {
            auto probed = probe_device(std::move(device), true);
            // A device that fails its probe gets no entry and no error is answered, so the next
            // call finds it fresh and tries again.
            if (probed) added.push_back(add_probed_device(entries, probed->id, std::move(probed->entry)));
        }
        return added;
    });
}

}  // namespace tessarel::device
