#pragma once
// What a simulated device tells the host about itself: the raw descriptors and
// the sysfs record that umockdev turns into a device libusb can enumerate.

#include <cstdint>
#include <optional>
#include <string>

#include "calcsim/testbed.hpp"

namespace calcsim {

// The 18-byte device descriptor.
Bytes device_descriptor(const DeviceConfig& config);
// The configuration descriptor with its one interface and its endpoints.
Bytes configuration_descriptor(const DeviceConfig& config);
// String descriptor `index` (0: the language list); none when the device has no
// such string, which a real device answers with a stall.
std::optional<Bytes> string_descriptor(const DeviceConfig& config, std::uint8_t index);

// "/dev/bus/usb/001/002"
std::string device_node(const DeviceConfig& config);
// "/sys/devices/usb1/1-2"
std::string sysfs_path(const DeviceConfig& config);
// The record for umockdev_testbed_add_from_string.
std::string sysfs_record(const DeviceConfig& config);

}  // namespace calcsim
