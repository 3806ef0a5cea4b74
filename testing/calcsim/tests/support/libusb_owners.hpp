/*
 * Ties each libusb pointer to its release call through unique_ptr. Handles and devices must be
 * destroyed before the Context they came from, so declare the Context first.
 */
#pragma once
// Owners for the libusb values the simulator's tests hold.

#include <libusb.h>

#include <memory>

namespace calcsim::testing {

struct ContextExit {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
struct DeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using Context = std::unique_ptr<libusb_context, ContextExit>;
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;
using Device = std::unique_ptr<libusb_device, DeviceUnref>;

inline Context make_context() {
    libusb_context* context = nullptr;
    // A failed init yields an empty Context, for which unique_ptr skips the deleter.
    return Context{libusb_init(&context) == 0 ? context : nullptr};
}

}  // namespace calcsim::testing
