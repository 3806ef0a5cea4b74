/*
 * Decides which USB products count as supported calculators, names their models and builds the
 * `Device` value the page receives. The model flags come from descriptor reads, while the name and
 * driver flag are handed in by the caller.
 */
#include "device/device.hpp"

#include <utility>

namespace tessarel::device {

bool is_supported_product(std::uint16_t product_id) {
    // Bit n of the mask stands for product 0xE004 + n: 0 (TI-89 Titanium),
    // 14 (TI-Nspire), 30 (TI-Nspire CX II).
    constexpr std::uint32_t mask = 0x40004001;
    // Without this test a smaller id would give a negative difference, which wraps to a huge
    // unsigned offset.
    if (product_id < kProductTi89Titanium) return false;
    const unsigned offset = product_id - kProductTi89Titanium;
    // The bound is tested first because shifting a 32-bit value by 32 or more is undefined. 0xE012
    // gives offset 14, whose bit is set; 0xE005 gives offset 1, whose bit is clear.
    return offset <= 30 && ((mask >> offset) & 1u) != 0;
}

std::string_view model_name(std::uint16_t product_id) {
    switch (product_id) {
    case kProductTi89Titanium: return "TI-89 Titanium";
    case kProductNspireCxIi: return "TI-Nspire CX II";
    default: return "TI-Nspire";
    }
}

bool is_supported_calculator(const libusb_device_descriptor& descriptor) {
    return descriptor.idVendor == kTexasInstruments && is_supported_product(descriptor.idProduct);
}

namespace {

bool has_product(DescriptorReader read, const usb::DeviceRef& device, std::uint16_t product_id) {
    auto descriptor = read(device);
    return descriptor && descriptor->idProduct == product_id;
}

}  // namespace

ProductFlags read_product_flags(const usb::DeviceRef& device, DescriptorReader read) {
    ProductFlags flags;
    flags.is_cx_ii = has_product(read, device, kProductNspireCxIi);
    flags.is_ti89 = has_product(read, device, kProductTi89Titanium);
    return flags;
}

Device make_device(DevId id, std::string name, ProductFlags flags, bool needs_drivers) {
    // The values are matched to fields by position, so this order must follow the declaration of
    // `Device`; swapped bools would still compile.
    return Device{id.bus_number, id.address, std::move(name), flags.is_cx_ii, flags.is_ti89, needs_drivers};
}

void to_json(nlohmann::json& json, const Device& device) {
    json = nlohmann::json{
        {"busNumber", device.bus_number}, {"address", device.address},   {"name", device.name},
        {"isCxIi", device.is_cx_ii},      {"isTi89", device.is_ti89},   {"needsDrivers", device.needs_drivers},
    };
}

}  // namespace tessarel::device
