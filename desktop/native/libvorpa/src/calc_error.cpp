/*
 * Turns the C core's integer results and texts with embedded zero bytes into CalcError values, and
 * those values into text. A failure enters through calc_result, to_c_text or one of the factories,
 * which store the kind and at most one carried value. Both text forms then look the kind up in one
 * shared table: debug takes the name from it and fmt_calc_error the message, filling in the
 * carried value where the kind has one. The lookup goes by position, so the table must keep the
 * order of the enumeration.
 */
#include "vorpa/calc_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "vorpa/vorpa.h"

namespace vorpa {
namespace {

using Kind = CalcError::Kind;

// The name serves debug and the message serves fmt_calc_error. A message with a placeholder needs
// a matching case in fmt_calc_error, or the braces reach the user as they stand.
struct Row {
    Kind kind;
    std::string_view name;
    std::string_view message;  // a template for the kinds that carry a value
};

constexpr std::array<Row, 18> rows{{
    {Kind::Io, "Io", "Input/output error"},
    {Kind::Access, "Access", "Access denied (insufficient permissions)"},
    {Kind::NotSupported, "NotSupported", "Operation not supported or unimplemented on this platform"},
    {Kind::Timeout, "Timeout", "Timeout"},
    {Kind::OutOfMemory, "OutOfMemory", "Out of memory"},
    {Kind::LibUsb, "LibUsb", "LibUSB error"},
    {Kind::NoDevice, "NoDevice", "No device found"},
    {Kind::InvalidPacket, "InvalidPacket", "Invalid packet received"},
    {Kind::Nack, "Nack", "NACK received"},
    {Kind::Busy, "Busy", "Busy"},
    {Kind::Invalid, "Invalid", "Invalid input"},
    {Kind::Exists, "Exists", "Already exists"},
    {Kind::DoesNotExist, "DoesNotExist", "Path does not exist"},
    {Kind::Refused, "Refused", "The calculator refused (it replied {:#06x})"},
    {Kind::NulError, "NulError", "Null byte in string: `{}`"},
    {Kind::Usb, "Usb", "USB error: `{}`"},
    {Kind::UnknownBpp, "UnknownBpp", "Unknown bits-per-pixel value: `{}`"},
    {Kind::Unknown, "Unknown", "unknown error"},
}};

// A missing row is caught too: the array would end in a zeroed Row, whose kind is Io and not the
// expected number.
constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (static_cast<std::size_t>(rows[i].kind) != i) return false;
    return true;
}
static_assert(rows_in_kind_order(), "row_of looks a kind up by its number");

// There is no bounds check. A kind added at the end of the enumeration needs a row and a larger
// array size, because the order check covers existing rows only.
const Row& row_of(Kind kind) { return rows[static_cast<std::size_t>(kind)]; }

// The kinds of the C results 1 to 10 (and their negatives).
constexpr std::array<Kind, 10> c_kinds{Kind::Timeout, Kind::OutOfMemory, Kind::Invalid,       Kind::LibUsb,
                                       Kind::NoDevice, Kind::InvalidPacket, Kind::Nack,      Kind::Busy,
                                       Kind::Exists,   Kind::DoesNotExist};

}  // namespace

std::string NulError::message() const {
    return fmt::format("nul byte found in provided data at position: {}", position);
}

std::string NulError::debug() const { return fmt::format("NulError({}, [{}])", position, fmt::join(bytes, ", ")); }

// The fields that a factory doesn't set keep their defaults, so the defaulted comparison finds two
// errors equal exactly when kind and carried value match.
CalcError CalcError::refused(std::uint16_t reply_code) {
    CalcError error(Kind::Refused);
    error.value_ = reply_code;
    return error;
}

CalcError CalcError::nul(NulError nul_error) {
    CalcError error(Kind::NulError);
    error.nul_ = std::move(nul_error);
    return error;
}

CalcError CalcError::usb(tessarel::usb::UsbError usb_error) {
    CalcError error(Kind::Usb);
    error.usb_ = usb_error;
    return error;
}

// Shares value_ with the reply code of a refusal. The accessors check the kind first, so
// refused_code() gives 0 here.
CalcError CalcError::unknown_bpp(std::uint8_t bpp) {
    CalcError error(Kind::UnknownBpp);
    error.value_ = bpp;
    return error;
}

std::string CalcError::message() const { return fmt_calc_error(*this); }

std::string CalcError::debug() const {
    const std::string_view name = row_of(kind_).name;
    switch (kind_) {
    case Kind::Refused:
    case Kind::UnknownBpp: return fmt::format("{}({})", name, value_);
    case Kind::Usb: return fmt::format("{}({})", name, tessarel::usb::usb_error_name(usb_));
    // The name appears twice, as in "NulError(NulError(3, [97, 98, 99, 0]))", because the carried
    // error writes its own name as well.
    case Kind::NulError: return fmt::format("{}({})", name, nul_.debug());
    default: return std::string(name);
    }
}

std::string fmt_calc_error(const CalcError& error) {
    // The template is picked at run time, hence fmt::runtime. That gives up the compile-time
    // check, so a placeholder that doesn't suit its argument would throw fmt::format_error. A
    // refusal with code 10 reads 0x000a, the width of six including the prefix.
    const fmt::string_view text = row_of(error.kind()).message;
    switch (error.kind()) {
    case Kind::Refused: return fmt::format(fmt::runtime(text), error.refused_code());
    case Kind::UnknownBpp: return fmt::format(fmt::runtime(text), error.bpp());
    case Kind::Usb: return fmt::format(fmt::runtime(text), tessarel::usb::usb_error_text(error.usb_error()));
    case Kind::NulError: return fmt::format(fmt::runtime(text), error.nul_error().message());
    default: return std::string(text.data(), text.size());
    }
}

CalcResult<void> calc_result(int c_result) {
    if (c_result == VORPA_OK) return {};
    // Refusals run downwards from -65536, so VORPA_REFUSED(0xFFFF) is the lower bound. For
    // example, -130826 becomes 130826 - 65536 = 65290.
    if (c_result >= VORPA_REFUSED(0xFFFF) && c_result <= VORPA_REFUSED(0))
        return std::unexpected(CalcError::refused(static_cast<std::uint16_t>(-c_result - 0x10000)));
    // Widened before negating, since the lowest int has no positive counterpart. A result of -7
    // gives index 6, Nack; 11 of either sign passes the table and ends as Unknown.
    const long long magnitude = c_result < 0 ? -static_cast<long long>(c_result) : c_result;
    if (magnitude >= 1 && magnitude <= static_cast<long long>(c_kinds.size()))
        return std::unexpected(CalcError(c_kinds[static_cast<std::size_t>(magnitude - 1)]));
    if (c_result == -12) return std::unexpected(CalcError(Kind::NotSupported));
    return std::unexpected(CalcError(Kind::Unknown));
}

CalcResult<std::string> to_c_text(std::string_view text) {
    // Searches the whole view, as a C function would silently stop at the first zero byte. "ab", a
    // zero byte and "c" give position 2 and all four bytes. An empty text is valid.
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        return std::unexpected(CalcError::nul(NulError{zero, std::vector<std::uint8_t>(text.begin(), text.end())}));
    return std::string(text);
}

}  // namespace vorpa
