/*
 * Turns a DeviceConfig into the bytes and text by which the host recognises the simulated device.
 * The binary descriptors are built field by field in little-endian order, with the speed deciding
 * the USB version and control packet size. String indexes tie two parts together: the device
 * descriptor names an index, and string_descriptor() must answer for that same index.
 * sysfs_record() joins the device and configuration descriptors and writes them in hex beside text
 * attributes taken from the same config, so both views of the device agree. The functions keep no
 * state.
 */
#include "descriptors.hpp"

#include <fmt/format.h>

namespace calcsim {
namespace {

// Written into the device descriptor and matched again in string_descriptor(), so both places must
// use this constant.
constexpr std::uint8_t kManufacturerIndex = 1;
constexpr std::uint8_t kConfigurationValue = 1;

// GCC 12 misjudges vector::insert of a short list into a two-byte vector.
void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (const auto byte : bytes) out.push_back(byte);
}

// USB descriptors store 16-bit fields low byte first: 0x0451 goes out as 51 04.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t usb_version(Speed speed) {
    switch (speed) {
        case Speed::Low:
        case Speed::Full: return 0x0110;
        case Speed::High: return 0x0200;
        case Speed::Super: return 0x0300;
    }
    // Reached only by a value outside the four enumerators.
    return 0x0200;
}

std::uint8_t control_packet_size(Speed speed) {
    switch (speed) {
        case Speed::Low: return 8;
        case Speed::Full:
        case Speed::High: return 64;
        case Speed::Super: return 9;  // an exponent: 512 bytes
    }
    return 64;
}

// The sysfs "speed" attribute in Mbit/s, as the kernel writes it.
const char* speed_attribute(Speed speed) {
    switch (speed) {
        case Speed::Low: return "1.5";
        case Speed::Full: return "12";
        case Speed::High: return "480";
        case Speed::Super: return "5000";
    }
    return "12";
}

// UTF-8 to UTF-16LE; a malformed byte becomes U+FFFD.
Bytes utf16le(const std::string& text) {
    Bytes out;
    auto put_unit = [&out](std::uint32_t unit) { put16(out, static_cast<std::uint16_t>(unit)); };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that can't start one,
        // such as a stray continuation byte.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                 : (lead >> 3) == 0x1E ? 4 : 0;
        std::uint32_t code = 0xFFFD;
        if (length == 1) {
            code = lead;
        } else if (length > 1 && i + length <= text.size()) {
            // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
            // 4. For E2 82 AC the code grows from 0x02 to 0x82 to 0x20AC, which is written as AC
            // 20.
            code = lead & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<std::uint8_t>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    code = 0xFFFD;
                    break;
                }
                code = (code << 6) | (next & 0x3F);
            }
        }
        // An invalid lead or a sequence cut off by the end of the text moves on by one byte, so
        // the loop always advances and never reads past the end.
        i += (length == 0 || i + length > text.size()) ? 1 : length;
        // UTF-16 needs a surrogate pair above U+FFFF. U+1F600 leaves 0xF600 after the subtraction,
        // which gives 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            put_unit(0xD800 | (code >> 10));
            put_unit(0xDC00 | (code & 0x3FF));
        } else {
            put_unit(code);
        }
    }
    return out;
}

Bytes string_of(const std::string& text) {
    Bytes units = utf16le(text);
    // The length byte counts itself and the type byte, so at most 253 bytes of text fit in 255.
    // The cut goes to 252, an even number, so that no UTF-16 unit is halved.
    if (units.size() > 253) units.resize(253 & ~1);
    Bytes out;
    out.reserve(units.size() + 2);
    append(out, {static_cast<std::uint8_t>(units.size() + 2), 0x03});
    out.insert(out.end(), units.begin(), units.end());
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto byte : bytes) out += fmt::format("{:02X}", byte);
    return out;
}

}  // namespace

Bytes device_descriptor(const DeviceConfig& config) {
    // The first byte is the descriptor's own length, so the fields added below must come to
    // exactly 18 bytes.
    Bytes out{18, 0x01};
    put16(out, usb_version(config.speed));
    append(out, {0x00, 0x00, 0x00, control_packet_size(config.speed)});
    put16(out, config.vendor_id);
    put16(out, config.product_id);
    put16(out, 0x0100);  // bcdDevice
    // Index 0 tells the host that there is no such string.
    out.push_back(config.manufacturer ? kManufacturerIndex : 0);
    out.push_back(config.product_index);
    out.push_back(0);  // no serial number
    out.push_back(1);  // one configuration
    return out;
}

Bytes configuration_descriptor(const DeviceConfig& config) {
    // The total covers the 9-byte configuration header, the 9-byte interface descriptor and 7
    // bytes for each endpoint. Two endpoints give 32, sent as 20 00.
    const auto total = static_cast<std::uint16_t>(9 + 9 + 7 * config.endpoints.size());
    Bytes out{9, 0x02};
    put16(out, total);
    append(out, {1, kConfigurationValue, 0, 0x80, 50});  // bus powered, 100 mA
    append(out, {9, 0x04, 0, 0, static_cast<std::uint8_t>(config.endpoints.size()),
                           0xFF, 0x00, 0x00, 0});  // vendor-specific interface 0
    for (const auto& endpoint : config.endpoints) {
        append(out, {7, 0x05, endpoint.address, static_cast<std::uint8_t>(endpoint.type)});
        put16(out, endpoint.max_packet_size);
        // Only interrupt endpoints get a polling interval here; the other types carry 0.
        out.push_back(endpoint.type == TransferType::Interrupt ? 10 : 0);
    }
    return out;
}

std::optional<Bytes> string_descriptor(const DeviceConfig& config, std::uint8_t index) {
    // Without a raw override the list holds one language, 0x0409 (US English), low byte first.
    if (index == 0) return config.raw_language_list.value_or(Bytes{4, 0x03, 0x09, 0x04});
    // The manufacturer is tried first, so it wins if product_index is also 1. Without a
    // manufacturer, index 1 can still reach the product string.
    if (index == kManufacturerIndex && config.manufacturer) return string_of(*config.manufacturer);
    if (index == config.product_index) {
        // The raw form goes out unchanged, with its own length and type bytes, and takes
        // precedence over the text form.
        if (config.raw_product_string) return config.raw_product_string;
        if (config.product) return string_of(*config.product);
    }
    return std::nullopt;
}

std::string device_node(const DeviceConfig& config) {
    return fmt::format("/dev/bus/usb/{:03}/{:03}", config.bus, config.address);
}

std::string sysfs_path(const DeviceConfig& config) {
    return fmt::format("/sys/devices/usb{}/{}-{}", config.bus, config.bus, config.address);
}

std::string sysfs_record(const DeviceConfig& config) {
    // The kernel's "descriptors" attribute starts with the device descriptor and continues with
    // the configuration, so the order of this join matters.
    Bytes descriptors = device_descriptor(config);
    const Bytes configuration = configuration_descriptor(config);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

    // The paths here must match device_node() and sysfs_path() for the same bus and address.
    // PRODUCT uses unpadded hex while idVendor and idProduct use four digits: 0x0451 appears as
    // 451 and as 0451. The 100 repeats bcdDevice 0x0100.
    std::string record = fmt::format(
        "P: /devices/usb{0}/{0}-{1}\n"
        "N: bus/usb/{0:03}/{1:03}\n"
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DEVNAME=/dev/bus/usb/{0:03}/{1:03}\n"
        "E: BUSNUM={0:03}\n"
        "E: DEVNUM={1:03}\n"
        "E: PRODUCT={2:x}/{3:x}/100\n"
        "A: busnum={0}\n"
        "A: devnum={1}\n"
        "A: speed={4}\n"
        "A: idVendor={2:04x}\n"
        "A: idProduct={3:04x}\n"
        "A: bNumConfigurations=1\n"
        "A: bConfigurationValue={5}\n"
        "H: descriptors={6}\n",
        config.bus, config.address, config.vendor_id, config.product_id,
        speed_attribute(config.speed), kConfigurationValue, hex(descriptors));
    return record;
}

}  // namespace calcsim
