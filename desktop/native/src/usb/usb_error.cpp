/*
 * Translates libusb result codes into error kinds, and kinds into their fixed name and text. All
 * three lookups search one constant table, so a kind, its code and its wording stay together in
 * one row. No lookup fails: whatever has no row ends up as the `Other` kind.
 */
#include "usb/usb_error.hpp"

#include <libusb.h>

#include <array>

namespace tessarel::usb {
namespace {

struct Row {
    UsbError kind;
    int code;  // 0 for our own kinds, which no libusb code names
    std::string_view name;
    std::string_view text;
};

// `Other` has to stay last, because row_of falls back on the final row. The array size must grow
// with the rows; a size larger than the list would leave blank rows at the end and make one of
// them the fallback.
constexpr std::array<Row, 14> rows{{
    {UsbError::Io, LIBUSB_ERROR_IO, "Io", "Input/Output Error"},
    {UsbError::InvalidParam, LIBUSB_ERROR_INVALID_PARAM, "InvalidParam", "Invalid parameter"},
    {UsbError::Access, LIBUSB_ERROR_ACCESS, "Access", "Access denied (insufficient permissions)"},
    {UsbError::NoDevice, LIBUSB_ERROR_NO_DEVICE, "NoDevice", "No such device (it may have been disconnected)"},
    {UsbError::NotFound, LIBUSB_ERROR_NOT_FOUND, "NotFound", "Entity not found"},
    {UsbError::Busy, LIBUSB_ERROR_BUSY, "Busy", "Resource busy"},
    {UsbError::Timeout, LIBUSB_ERROR_TIMEOUT, "Timeout", "Operation timed out"},
    {UsbError::Overflow, LIBUSB_ERROR_OVERFLOW, "Overflow", "Overflow"},
    {UsbError::Pipe, LIBUSB_ERROR_PIPE, "Pipe", "Pipe error"},
    {UsbError::Interrupted, LIBUSB_ERROR_INTERRUPTED, "Interrupted", "System call interrupted (perhaps due to signal)"},
    {UsbError::NoMem, LIBUSB_ERROR_NO_MEM, "NoMem", "Insufficient memory"},
    {UsbError::NotSupported, LIBUSB_ERROR_NOT_SUPPORTED, "NotSupported",
     "Operation not supported or unimplemented on this platform"},
    {UsbError::BadDescriptor, 0, "BadDescriptor", "Malformed descriptor"},
    {UsbError::Other, 0, "Other", "Other error"},
}};

// The reference points into the constant table, so it and the string views taken from it stay
// valid for the whole run.
const Row& row_of(UsbError error) {
    for (const auto& row : rows)
        if (row.kind == error) return row;
    return rows.back();
}

}  // namespace

UsbError usb_error_from_code(int libusb_result) {
    // Rows with code 0 are skipped, or a result of 0 would be taken for BadDescriptor. It gives
    // `Other` instead, as does libusb's own "other" code, which has no row.
    for (const auto& row : rows)
        if (row.code != 0 && row.code == libusb_result) return row.kind;
    return UsbError::Other;
}

std::string_view usb_error_text(UsbError error) { return row_of(error).text; }

std::string_view usb_error_name(UsbError error) { return row_of(error).name; }

}  // namespace tessarel::usb
