#pragma once
// The command `enumerate`: brings the registry in step with the bus and answers
// the calculators that this call added.

#include <expected>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/device_registry.hpp"
#include "events/window.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

// Holds the registry's write side throughout, probes included. Fails with the
// USB error's text when the device list can't be read, leaving the registry untouched.
std::expected<std::vector<Device>, std::string> enumerate(const events::WindowHandle& window);

// Logs the "found" line, inserts the entry into `entries` (replacing one of the
// same key) and answers its `Device`. Every descriptor fact comes from a read
// of its own through `read`; a failed read gives product 0 and false flags.
Device add_probed_device(DeviceMap& entries, DevId id, DeviceEntry entry, DescriptorReader read = read_descriptor);

}  // namespace tessarel::device
