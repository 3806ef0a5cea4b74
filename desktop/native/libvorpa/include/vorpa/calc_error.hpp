#pragma once
// The error of a TI-Nspire connection: one fixed English message per kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "usb/usb_error.hpp"

namespace vorpa {

// A text that could not become a zero-terminated C text.
struct NulError {
    std::size_t position = 0;  // of the first zero byte
    std::vector<std::uint8_t> bytes;

    // "nul byte found in provided data at position: 3"
    std::string message() const;
    // "NulError(3, [97, 98, 99, 0])"
    std::string debug() const;
    bool operator==(const NulError&) const = default;
};

class CalcError {
public:
    enum class Kind {
        Io,
        Access,
        NotSupported,
        Timeout,
        OutOfMemory,
        LibUsb,
        NoDevice,
        InvalidPacket,
        Nack,
        Busy,
        Invalid,
        Exists,
        DoesNotExist,
        Refused,
        NulError,
        Usb,
        UnknownBpp,
        Unknown,
    };

    // A kind that carries nothing.
    explicit CalcError(Kind kind) : kind_(kind) {}
    static CalcError refused(std::uint16_t reply_code);
    static CalcError nul(NulError error);
    static CalcError usb(tessarel::usb::UsbError error);
    static CalcError unknown_bpp(std::uint8_t bpp);

    Kind kind() const { return kind_; }
    // The calculator's reply code of a Refused error, 0 otherwise.
    std::uint16_t refused_code() const { return kind_ == Kind::Refused ? value_ : 0; }
    std::uint8_t bpp() const { return kind_ == Kind::UnknownBpp ? static_cast<std::uint8_t>(value_) : 0; }
    tessarel::usb::UsbError usb_error() const { return usb_; }
    const NulError& nul_error() const { return nul_; }

    // The display form (fmt_calc_error).
    std::string message() const;
    // The kind's name, with the carried value for the kinds that carry one: "Refused(65290)".
    std::string debug() const;

    bool operator==(const CalcError&) const = default;

private:
    Kind kind_;
    std::uint16_t value_ = 0;
    tessarel::usb::UsbError usb_ = tessarel::usb::UsbError::Other;
    NulError nul_;
};

template <class T>
using CalcResult = std::expected<T, CalcError>;

// The message of an error, as the page and the log show it.
std::string fmt_calc_error(const CalcError& error);

// A C core result as success or its error.
CalcResult<void> calc_result(int c_result);

// A text as the zero-terminated byte text the C core takes.
CalcResult<std::string> to_c_text(std::string_view text);

}  // namespace vorpa
