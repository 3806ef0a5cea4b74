/*
 * Wraps the libusb calls that set up the library, list devices, open them and claim interfaces,
 * turning negative results into UsbError. A DeviceList yields DeviceRefs, a DeviceRef can be
 * opened as a DeviceHandle, and the handle remembers its claims so that it can undo them when it
 * closes.
 */
#include "usb/usb_handles.hpp"

#include <mutex>

namespace tessarel::usb {

UsbResult<void> init_default_context() {
    static std::once_flag once;
    static int result = 0;
    // Callers on other threads wait here until the first call has finished, so `result` is set
    // before anyone reads it. A failure is kept too: libusb_init is not tried again.
    std::call_once(once, [] { result = libusb_init(nullptr); });
    if (result < 0) return std::unexpected(usb_error_from_code(result));
    return {};
}

UsbResult<libusb_device_descriptor> DeviceRef::descriptor() const {
    libusb_device_descriptor desc{};
    if (int rc = libusb_get_device_descriptor(device_, &desc); rc < 0)
        return std::unexpected(usb_error_from_code(rc));
    return desc;
}

UsbResult<DeviceHandle> DeviceHandle::open(const DeviceRef& device) {
    libusb_device_handle* handle = nullptr;
    if (int rc = libusb_open(device.get(), &handle); rc < 0) return std::unexpected(usb_error_from_code(rc));
    if (!handle) return std::unexpected(UsbError::NoDevice);
    return DeviceHandle(handle);
}

UsbResult<void> DeviceHandle::claim_interface(int number) {
    if (int rc = libusb_claim_interface(handle_, number); rc < 0) return std::unexpected(usb_error_from_code(rc));
    // Recorded only after success, so reset() never releases an interface that was not claimed
    // here.
    claimed_.insert(number);
    return {};
}

// Calling this twice is harmless, since the first call leaves the handle null. The interfaces must
// be released while the handle is still open.
void DeviceHandle::reset() {
    if (!handle_) return;
    for (int number : claimed_) libusb_release_interface(handle_, number);
    claimed_.clear();
    libusb_close(std::exchange(handle_, nullptr));
}

UsbResult<DeviceList> DeviceList::get(libusb_context* context) {
    libusb_device** raw = nullptr;
    ssize_t count = libusb_get_device_list(context, &raw);
    if (count < 0) return std::unexpected(usb_error_from_code(static_cast<int>(count)));
    DeviceList list;
    list.devices_.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i) list.devices_.push_back(DeviceRef::share(raw[i]));
    // The 1 also drops the list's own reference on each device. That is why share() took new ones
    // in the loop above; without them the devices could be freed here.
    libusb_free_device_list(raw, 1);
    return list;
}

}  // namespace tessarel::usb
