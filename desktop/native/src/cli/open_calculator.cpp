/*
 * Walks the USB device list and connects to the first device whose vendor and product ids match.
 * Each stage can fail with its own message, and a failure ends the search, so a later matching
 * device isn't tried.
 */
#include "cli/open_calculator.hpp"

#include <fmt/format.h>

#include "usb/usb_handles.hpp"

namespace tessarel::cli {

namespace {

constexpr std::uint16_t texas_instruments = 0x0451;
constexpr std::uint16_t nspire = 0xE012;
constexpr std::uint16_t nspire_cx_ii = 0xE022;

bool is_nspire(const usb::DeviceRef& device) {
    auto descriptor = device.descriptor();
    // A device whose descriptor can't be read counts as no match and is skipped, so it can't fail
    // the run.
    return descriptor && descriptor->idVendor == texas_instruments &&
           (descriptor->idProduct == nspire || descriptor->idProduct == nspire_cx_ii);
}

}  // namespace

std::expected<std::optional<vorpa::CalcHandle>, std::string> open_first_calculator() {
    // The default context has to be ready before the list is fetched.
    if (auto initialised = usb::init_default_context(); !initialised)
        return std::unexpected(fmt::format("Failed to list USB devices: {}", usb::usb_error_text(initialised.error())));
    auto list = usb::DeviceList::get();
    if (!list) return std::unexpected(fmt::format("Failed to list USB devices: {}", usb::usb_error_text(list.error())));

    for (const auto& device : list->devices()) {
        if (!is_nspire(device)) continue;
        auto opened = usb::DeviceHandle::open(device);
        if (!opened)
            return std::unexpected(fmt::format("Failed to open the calculator: {}", usb::usb_error_text(opened.error())));
        auto handle = vorpa::CalcHandle::create(std::move(*opened));
        if (!handle) return std::unexpected(fmt::format("Failed to connect to the calculator: {}", handle.error().message()));
        return std::optional<vorpa::CalcHandle>(std::move(*handle));
    }
    // Finding nothing is a success holding an empty optional, which callers must tell apart from
    // an error.
    return std::optional<vorpa::CalcHandle>();
}

}  // namespace tessarel::cli
