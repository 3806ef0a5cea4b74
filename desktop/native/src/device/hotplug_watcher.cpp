/*
 * Handles calculators being plugged in and out. The event thread runs libusb's event handling,
 * libusb calls `notify`, and that passes the device to the arrival or departure method. An arrival
 * gets a thread of its own, since probing may wait and retry; a departure is handled at once on
 * the calling thread.
 */
#include "device/hotplug_watcher.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "device/device_registry.hpp"
#include "device/watcher_thread.hpp"
#include "platform/append_file.hpp"

namespace tessarel::device {

void device_arrived(ArrivalJob job, const ProbeFn& probe) {
    for (;;) {
        // The device is passed without being moved, so the job still holds it for another round.
        auto probed = probe(job.device, true);
        if (probed) {
            const DevId id = probed->id;
            // The name and driver flag are taken out before the entry is moved into the registry.
            std::string name = probed->entry.name;
            const bool needs_driver = probed->entry.needs_driver;
            // An entry still under this key belongs to an earlier arrival or to `enumerate`. The
            // page is told to drop it before it hears of the new one, so it never holds two
            // calculators with one key.
            if (auto replaced = device_registry().insert(id, std::move(probed->entry)))
                events::emit_event(*job.window, "removeDevice", id);
            events::emit_event(*job.window, "addDevice", make_device(id, std::move(name), job.flags, needs_driver));
            return;
        }
        // Only Busy leads to another round; any other error ends the thread with no entry and no
        // event.
        if (probed.error() != usb::UsbError::Busy) {
            platform::write_to_standard_error(std::string(usb::usb_error_text(probed.error())) + "\n");
            return;
        }
        platform::write_to_standard_output("busy\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

HotplugWatcher::HotplugWatcher(events::WindowHandle window, ProbeFn probe)
    : window_(std::move(window)), probe_(std::move(probe)) {}

void HotplugWatcher::on_device_arrived(libusb_device* device) {
    // libusb filtered by vendor already; the probe turns other products away.
    auto shared = usb::DeviceRef::share(device);
    // Read once here and carried in the job, so retries reuse the same flags.
    ProductFlags flags = read_product_flags(shared);
    // The thread gets its own copies of the window handle and probe and doesn't refer to the
    // watcher.
    start_watcher_thread([job = ArrivalJob{window_, std::move(shared), flags}, probe = probe_]() mutable {
        device_arrived(std::move(job), probe);
    }).detach();
}

void HotplugWatcher::on_device_left(libusb_device* device) {
    const DevId id{libusb_get_bus_number(device), libusb_get_device_address(device)};
    // The entry, with any connection it holds, is dropped once the lock is released.
    auto removed = device_registry().write([&](DeviceMap& entries) {
        auto node = entries.extract(id);
        if (!node.empty()) events::emit_event(*window_, "removeDevice", id);
        return node;
    });
}

int LIBUSB_CALL HotplugWatcher::notify(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                       void* watcher) noexcept {
    // The cast is unchecked: the user data given at registration must be this watcher, and it must
    // outlive the registration.
    auto& self = *static_cast<HotplugWatcher*>(watcher);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        self.on_device_arrived(device);
    else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        self.on_device_left(device);
    return 0;  // stay registered
}

void usb_event_thread(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The null context is libusb's default one. The stop request is looked at only between
        // calls, so a call that is waiting has to be woken before the loop can end.
        if (int rc = libusb_handle_events_completed(nullptr, nullptr); rc < 0) {
            platform::write_to_standard_error(fmt::format("USB event handling stopped: {}\n",
                                                          usb::usb_error_text(usb::usb_error_from_code(rc))));
            return;
        }
    }
}

}  // namespace tessarel::device
