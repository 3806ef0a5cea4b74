#pragma once
// The calculators we support, by USB vendor and product id, and `Device`: one
// calculator as the page sees it (an `enumerate` element, the `addDevice` payload).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/dev_id.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

inline constexpr std::uint16_t kTexasInstruments = 0x0451;
inline constexpr std::uint16_t kProductTi89Titanium = 0xE004;
inline constexpr std::uint16_t kProductNspire = 0xE012;
inline constexpr std::uint16_t kProductNspireCxIi = 0xE022;

// True for exactly the three product ids above.
bool is_supported_product(std::uint16_t product_id);

// "TI-89 Titanium", "TI-Nspire CX II", and "TI-Nspire" for every other id.
std::string_view model_name(std::uint16_t product_id);

// Vendor 0x0451 and a supported product.
bool is_supported_calculator(const libusb_device_descriptor& descriptor);

// The key of a device on the bus.
inline DevId dev_id_of(const usb::DeviceRef& device) { return DevId{device.bus_number(), device.address()}; }

// How descriptors are read: from libusb, or a stand-in where a test needs a failing read.
using DescriptorReader = usb::UsbResult<libusb_device_descriptor> (*)(const usb::DeviceRef& device);

inline usb::UsbResult<libusb_device_descriptor> read_descriptor(const usb::DeviceRef& device) {
    return device.descriptor();
}

// Which model a device is, each flag from a descriptor read of its own; a
// read that fails leaves its flag false.
struct ProductFlags {
    bool is_cx_ii = false;
    bool is_ti89 = false;
};
ProductFlags read_product_flags(const usb::DeviceRef& device, DescriptorReader read = read_descriptor);

struct Device {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;
    std::string name;
    bool is_cx_ii = false;
    bool is_ti89 = false;
    bool needs_drivers = false;

    bool operator==(const Device&) const = default;
};

Device make_device(DevId id, std::string name, ProductFlags flags, bool needs_drivers);

// {"address", "busNumber", "isCxIi", "isTi89", "name", "needsDrivers"}
void to_json(nlohmann::json& json, const Device& device);

}  // namespace tessarel::device
