#pragma once
// Identifying a USB device as a supported calculator. Takes no lock and can
// run on any thread; two probes of one device at once are harmless.

#include <cstdint>
#include <functional>

#include "device/dev_id.hpp"
#include "device/device_registry.hpp"
#include "usb/usb_error.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

struct Probed {
    DevId id;
    DeviceEntry entry;  // in state NotOpen
};

using ProbeResult = usb::UsbResult<Probed>;

// Reads the descriptors through a handle of its own, closed again before it
// answers. `log` switches its "can't read it" lines on. Never touches the registry.
ProbeResult probe_device(usb::DeviceRef device, bool log);

// What a failure to open or read a supported calculator means: ACCESS (another
// program holds it) and NOT_SUPPORTED (libusb can't use its driver) still give
// an entry under the model name; every other kind is that error.
ProbeResult classify_probe_failure(usb::DeviceRef device, DevId id, std::uint16_t product_id,
                                   usb::UsbError error, bool log);

// The probe as the watchers call it; tests hand them another.
using ProbeFn = std::function<ProbeResult(usb::DeviceRef device, bool log)>;

}  // namespace tessarel::device
