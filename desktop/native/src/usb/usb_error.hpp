#pragma once
// The error of a libusb call: one kind per libusb error code, plus two of our own.

#include <expected>
#include <string_view>

namespace tessarel::usb {

enum class UsbError {
    Io,
    InvalidParam,
    Access,
    NoDevice,
    NotFound,
    Busy,
    Timeout,
    Overflow,
    Pipe,
    Interrupted,
    NoMem,
    NotSupported,
    BadDescriptor,  // a descriptor whose length is odd, below 2, or not its own first byte
    Other,
};

template <class T>
using UsbResult = std::expected<T, UsbError>;

// The kind of a negative libusb result; anything unknown is `Other`.
UsbError usb_error_from_code(int libusb_result);

// The fixed text that is logged and shown.
std::string_view usb_error_text(UsbError error);

// The kind's name, for debug forms ("NotSupported").
std::string_view usb_error_name(UsbError error);

}  // namespace tessarel::usb
