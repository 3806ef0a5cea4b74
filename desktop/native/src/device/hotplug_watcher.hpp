#pragma once
// The hot-plug path: libusb reports arrivals and departures of vendor 0x0451
// devices while the USB event thread runs its event handling.

#include <stop_token>

#include <libusb.h>

#include "device/device.hpp"
#include "device/probe.hpp"
#include "events/window.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

// One per arrival, owned by its arrival thread.
struct ArrivalJob {
    events::WindowHandle window;
    usb::DeviceRef device;
    ProductFlags flags;
};

// The arrival thread: identifies the calculator, retrying every 250 ms while it
// answers busy, and announces it with `addDevice`. Logs nothing of its own.
void device_arrived(ArrivalJob job, const ProbeFn& probe);

class HotplugWatcher {
public:
    HotplugWatcher(events::WindowHandle window, ProbeFn probe);

    // Starts an arrival thread and returns at once; opens nothing.
    void on_device_arrived(libusb_device* device);
    // Removes whatever entry holds the departed device's key, announced
    // while the registry's write side is held.
    void on_device_left(libusb_device* device);

    // The function libusb calls, with the watcher as its user data.
    static int LIBUSB_CALL notify(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                  void* watcher) noexcept;

private:
    events::WindowHandle window_;
    ProbeFn probe_;
};

// Runs libusb's event handling on the default context until it fails or a
// stop is requested (with libusb_interrupt_event_handler to wake it).
void usb_event_thread(std::stop_token stop);

}  // namespace tessarel::device
