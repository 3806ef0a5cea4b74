/*
 * Pins the mapping from libusb's return codes to UsbError kinds, and from kinds to the texts and
 * names shown for them. A table drives the libusb codes through both steps, code to kind and kind
 * to text; a second test covers BadDescriptor, a kind that no code in the table yields.
 */
#include "usb/usb_error.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

namespace {

using tessarel::usb::UsbError;

struct Case {
    int code;
    UsbError kind;
    const char* text;
};

TEST(UsbError, EveryLibusbCodeHasItsKindAndText) {
    // The last two rows are codes libusb does not define: -13 lies just past
    // LIBUSB_ERROR_NOT_SUPPORTED (-12), and -1000 is far outside. Both must fall back to Other, as
    // LIBUSB_ERROR_OTHER does.
    const Case cases[] = {
        {LIBUSB_ERROR_IO, UsbError::Io, "Input/Output Error"},
        {LIBUSB_ERROR_INVALID_PARAM, UsbError::InvalidParam, "Invalid parameter"},
        {LIBUSB_ERROR_ACCESS, UsbError::Access, "Access denied (insufficient permissions)"},
        {LIBUSB_ERROR_NO_DEVICE, UsbError::NoDevice, "No such device (it may have been disconnected)"},
        {LIBUSB_ERROR_NOT_FOUND, UsbError::NotFound, "Entity not found"},
        {LIBUSB_ERROR_BUSY, UsbError::Busy, "Resource busy"},
        {LIBUSB_ERROR_TIMEOUT, UsbError::Timeout, "Operation timed out"},
        {LIBUSB_ERROR_OVERFLOW, UsbError::Overflow, "Overflow"},
        {LIBUSB_ERROR_PIPE, UsbError::Pipe, "Pipe error"},
        {LIBUSB_ERROR_INTERRUPTED, UsbError::Interrupted, "System call interrupted (perhaps due to signal)"},
        {LIBUSB_ERROR_NO_MEM, UsbError::NoMem, "Insufficient memory"},
        {LIBUSB_ERROR_NOT_SUPPORTED, UsbError::NotSupported,
         "Operation not supported or unimplemented on this platform"},
        {LIBUSB_ERROR_OTHER, UsbError::Other, "Other error"},
        {-13, UsbError::Other, "Other error"},
        {-1000, UsbError::Other, "Other error"},
    };
    for (const auto& c : cases) {
        // Makes a failure name the code of its row.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(tessarel::usb::usb_error_from_code(c.code), c.kind);
        EXPECT_EQ(tessarel::usb::usb_error_text(c.kind), c.text);
    }
}

TEST(UsbError, OwnKindsHaveTheirTextsAndNames) {
    EXPECT_EQ(tessarel::usb::usb_error_text(UsbError::BadDescriptor), "Malformed descriptor");
    EXPECT_EQ(tessarel::usb::usb_error_name(UsbError::BadDescriptor), "BadDescriptor");
    EXPECT_EQ(tessarel::usb::usb_error_name(UsbError::NotSupported), "NotSupported");
}

}  // namespace
