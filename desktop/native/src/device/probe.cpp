/*
 * Finds out what a USB device is by reading its product string, and turns the outcome into a
 * registry entry or an error. `probe_device` checks the descriptor, opens a handle just for the
 * reading, asks for the language list and then for the product string in the first language, and
 * converts that to UTF-8. If the reading fails, `classify_probe_failure` decides whether the
 * calculator is still listed, under its model name. Entries made here start as `NotOpen`.
 */
#include "device/probe.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "device/device.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace tessarel::device {
namespace {

using usb::UsbError;
using usb::UsbResult;

constexpr std::uint8_t kGetDescriptor = 6;
// The descriptor type sits in the high byte and the index goes into the low one, so index 2 is
// requested as 0x0302.
constexpr std::uint16_t kStringDescriptor = 0x0300;
// Short, because enumerate probes while holding the registry's write side.
constexpr unsigned kStringReadTimeoutMs = 100;

// The bytes after a string descriptor's two-byte head.
UsbResult<std::vector<std::uint8_t>> read_string_descriptor(const usb::DeviceHandle& handle, std::uint8_t index,
                                                            std::uint16_t language) {
    // A descriptor states its length in one byte, so 255 is the most it can have.
    std::array<std::uint8_t, 255> buffer{};
    int received = libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, kGetDescriptor,
                                           kStringDescriptor | index, language, buffer.data(),
                                           static_cast<std::uint16_t>(buffer.size()), kStringReadTimeoutMs);
    if (received < 0) return std::unexpected(usb::usb_error_from_code(received));
    const auto n = static_cast<std::size_t>(received);
    // The first byte must match the count received, which catches a descriptor cut short. The head
    // and the two-byte units make the total even: 10 bytes leave 8, or four units. `le16` relies
    // on this, as it reads bytes in pairs without a check.
    if (n % 2 != 0 || n < 2 || buffer[0] != n) return std::unexpected(UsbError::BadDescriptor);
    return std::vector<std::uint8_t>(buffer.begin() + 2, buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// Low byte first: 0x09 and 0x04 give 0x0409. `at + 1` must lie within `bytes`.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// UTF-16 little-endian text as UTF-8; an unpaired surrogate is `Other`.
UsbResult<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        char32_t unit = le16(bytes, at);
        // A low surrogate here has no high one before it, as a proper pair is consumed below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::unexpected(UsbError::Other);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at + 2 >= bytes.size()) return std::unexpected(UsbError::Other);
            char32_t low = le16(bytes, at + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(UsbError::Other);
            // The pair 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600. Each half
            // carries ten bits.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half, on top of the loop's own step.
            at += 2;
        }
        text::append_utf8(text, unit);
    }
    return text;
}

UsbResult<std::string> read_product_string(const usb::DeviceHandle& handle, std::uint8_t product_index) {
    // String index 0 holds the list of language ids rather than text.
    auto languages = read_string_descriptor(handle, 0, 0);
    if (!languages) return std::unexpected(languages.error());
    // Without a language there is no way to ask for the product string.
    if (languages->empty()) return std::unexpected(UsbError::BadDescriptor);
    const std::uint16_t language = le16(*languages, 0);

    // An index of 0 means the device has no product string, and asking for it would return the
    // language list again. A failure to read the languages is reported ahead of this one.
    if (product_index == 0) return std::unexpected(UsbError::InvalidParam);
    auto product = read_string_descriptor(handle, product_index, language);
    if (!product) return std::unexpected(product.error());
    return utf16le_to_utf8(*product);
}

// Through a handle of its own, closed before the answer is classified.
UsbResult<std::string> read_product_name(const usb::DeviceRef& device, std::uint8_t product_index) {
    auto handle = usb::DeviceHandle::open(device);
    if (!handle) return std::unexpected(handle.error());
    return read_product_string(*handle, product_index);
}

}  // namespace

// Sorts a failed read into three outcomes. `Access` and `NotSupported` still give an entry, the
// second marked as needing a driver; `Busy` goes back before anything is logged; other errors go
// back after the optional log line.
ProbeResult classify_probe_failure(usb::DeviceRef device, DevId id, std::uint16_t product_id, UsbError error,
                                   bool log) {
    const bool busy = error == UsbError::Access;
    const bool needs_driver = error == UsbError::NotSupported;
    if (error == UsbError::Busy) return std::unexpected(error);
    if (log) {
        log::log_line(fmt::format("calculator {}:{} PID {:04x}: can't read it ({}){}", id.bus_number, id.address,
                                  product_id, usb::usb_error_text(error),
                                  busy ? ", busy" : needs_driver ? ", needs a driver" : ""));
    }
    if (!busy && !needs_driver) return std::unexpected(error);
    // The calculator's own name couldn't be read, so the product id supplies one.
    return Probed{id, DeviceEntry{std::string(model_name(product_id)), NotOpen{}, std::move(device), needs_driver}};
}

ProbeResult probe_device(usb::DeviceRef device, bool log) {
    auto descriptor = device.descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    if (!is_supported_calculator(*descriptor)) return std::unexpected(UsbError::Other);

    auto name = read_product_name(device, descriptor->iProduct);
    // Taken before `device` is moved into the result on either path below.
    const DevId id = dev_id_of(device);
    if (!name) return classify_probe_failure(std::move(device), id, descriptor->idProduct, name.error(), log);
    return Probed{id, DeviceEntry{std::move(*name), NotOpen{}, std::move(device), false}};
}

}  // namespace tessarel::device
