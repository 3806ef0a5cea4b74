#pragma once
// RAII owners for libusb devices, device lists and device handles.

#include <libusb.h>

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "usb/usb_error.hpp"

namespace tessarel::usb {

// Initialises libusb's default context once for the process; every later call
// answers the first one's outcome. The back end uses the default context.
UsbResult<void> init_default_context();

// A shared reference to a libusb device: every copy holds a libusb reference,
// so the device is unreferenced when the last copy goes. Two copies are the
// same device when their pointers are equal.
class DeviceRef {
public:
    DeviceRef() = default;
    // Takes a new reference.
    static DeviceRef share(libusb_device* device) { return DeviceRef(device ? libusb_ref_device(device) : nullptr); }

    DeviceRef(const DeviceRef& other) : device_(other.device_ ? libusb_ref_device(other.device_) : nullptr) {}
    DeviceRef(DeviceRef&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
    DeviceRef& operator=(DeviceRef other) noexcept {
        std::swap(device_, other.device_);
        return *this;
    }
    ~DeviceRef() {
        if (device_) libusb_unref_device(device_);
    }

    libusb_device* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }

    UsbResult<libusb_device_descriptor> descriptor() const;
    std::uint8_t bus_number() const { return libusb_get_bus_number(device_); }
    std::uint8_t address() const { return libusb_get_device_address(device_); }

private:
    explicit DeviceRef(libusb_device* device) : device_(device) {}
    libusb_device* device_ = nullptr;
};

// An open device handle. Interfaces claimed through it are released, in
// ascending number, before it closes.
class DeviceHandle {
public:
    DeviceHandle() = default;
    static UsbResult<DeviceHandle> open(const DeviceRef& device);

    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    DeviceHandle(DeviceHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), claimed_(std::move(other.claimed_)) {}
    DeviceHandle& operator=(DeviceHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
            claimed_ = std::move(other.claimed_);
        }
        return *this;
    }
    ~DeviceHandle() { reset(); }

    libusb_device_handle* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    UsbResult<void> claim_interface(int number);
    // Releases the claimed interfaces, then closes.
    void reset();

private:
    explicit DeviceHandle(libusb_device_handle* handle) : handle_(handle) {}
    libusb_device_handle* handle_ = nullptr;
    std::set<int> claimed_;
};

// A snapshot of the bus: one reference per listed device.
class DeviceList {
public:
    static UsbResult<DeviceList> get(libusb_context* context = nullptr);
    const std::vector<DeviceRef>& devices() const { return devices_; }

private:
    std::vector<DeviceRef> devices_;
};

}  // namespace tessarel::usb
