/*
 * Opens and closes a TI-Nspire by swapping the state of its registry entry. Opening checks the
 * entry, opens the USB handle, starts the connection and reads the information, and only then puts
 * `NspireOpen` in the entry. The entry can go between the check and the swap, so an empty result
 * from `replace_state` becomes "Device lost".
 */
#include "device/nspire_open.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "device/device.hpp"
#include "device/device_registry.hpp"
#include "usb/usb_handles.hpp"
#include "vorpa/calc_handle.hpp"

namespace tessarel::device {

namespace {

constexpr std::string_view kHeldElsewhere =
    "Another program, or Tessarel's last try, is still using the calculator. Wait a few seconds and try again. "
    "If that doesn't help, unplug it and plug it back in.";

std::string open_failure_text(usb::UsbError error) {
    if (error == usb::UsbError::Access) return std::string(kHeldElsewhere);
    return std::string(usb::usb_error_text(error));
}

// A CX II, or a calculator that timed out, has not started the connection
// properly; unplugging is what brings it back.
std::string start_failure_text(const vorpa::CalcError& error, bool is_cx_ii) {
    if (is_cx_ii || error.kind() == vorpa::CalcError::Kind::Timeout)
        return fmt::format("The calculator didn't start the connection. Unplug it and plug it back in. ({})",
                           error.message());
    return error.message();
}

}  // namespace

RequestResult<vorpa::Info> open_device(DevId id) {
    auto device = device_registry().read([id](const DeviceMap& entries) -> RequestResult<usb::DeviceRef> {
        auto found = entries.find(id);
        if (found == entries.end()) return std::unexpected("Failed to find device");
        if (is_open(found->second.state)) return std::unexpected("Already open");
        // This copy of the reference is used after the lock is gone, even if the entry is removed
        // meanwhile.
        return found->second.device;
    });
    if (!device) return std::unexpected(std::move(device.error()));

    auto usb_handle = usb::DeviceHandle::open(*device);
    if (!usb_handle) return std::unexpected(open_failure_text(usb_handle.error()));
    // An unreadable descriptor counts as not a CX II, which only changes the wording of a later
    // failure.
    const auto descriptor = device->descriptor();
    const bool is_cx_ii = descriptor && descriptor->idProduct == kProductNspireCxIi;

    auto handle = vorpa::CalcHandle::create(std::move(*usb_handle));
    if (!handle) return std::unexpected(start_failure_text(handle.error(), is_cx_ii));
    auto info = handle->info();
    if (!info) return std::unexpected(start_failure_text(info.error(), is_cx_ii));

    // Made before the lock, and dropped after it when the entry is gone, so
    // the connection never closes under the registry lock.
    auto connection = std::make_shared<NspireConnection>(std::move(*handle));
    // The information is copied into the entry here because the answer moves it out below.
    // `previous` lives until the function returns, so the state it holds is released outside the
    // registry lock.
    std::optional<DeviceState> previous = device_registry().replace_state(id, NspireOpen{*info, connection});
    if (!previous) return std::unexpected("Device lost");
    return std::move(*info);
}

RequestBody<vorpa::Info> open_device_worker() {
    return [](RequestThread<vorpa::Info> request) { request.answer(open_device(request.device())); };
}

std::expected<void, std::string> close_device(DevId id) {
    // The returned state is dropped at the end of this condition; if it holds the last share, the
    // connection closes here.
    if (!device_registry().replace_state(id, NotOpen{})) return std::unexpected("Device lost");
    return {};
}

}  // namespace tessarel::device
