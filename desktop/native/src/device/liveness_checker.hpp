#pragma once
// Notices within about a second that an open calculator has gone, through USB
// handles of its own that never wait for a running request.

#include <unordered_map>

#include "device/dev_id.hpp"
#include "events/window.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

class LivenessChecker {
public:
    explicit LivenessChecker(events::WindowHandle window);

    // One pass of check_devices_alive: a status request to every open
    // calculator; one that answers "no device" leaves the registry, with the
    // "unplugged" line and `removeDevice`, unless its key now holds another device.
    void pass();

private:
    // A handle remembers the device it was opened on: a key taken over by
    // another device must not be judged through the old device's handle.
    struct OwnHandle {
        usb::DeviceRef device;
        usb::DeviceHandle handle;
    };

    events::WindowHandle window_;
    std::unordered_map<DevId, OwnHandle, DevIdHash> own_handles_;
};

}  // namespace tessarel::device
