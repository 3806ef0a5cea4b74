// CalcError: the C result mapping, the display texts and the debug forms.
#include "vorpa/calc_error.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "vorpa/vorpa.h"

namespace {

using vorpa::CalcError;
using Kind = CalcError::Kind;
using tessarel::usb::UsbError;

// Checks the way from a C result code to the error text a user sees. calc_result turns an int into
// success or a CalcError, whose kind, and for a refusal whose code, is compared here; message,
// debug and fmt_calc_error then render such errors as text. to_c_text reaches the same error type
// from another side, by failing on a text that a C string could not carry.
TEST(VorpaCalcResult, MapsEveryCResult) {
    const struct {
        int c_result;
        Kind kind;
    } cases[] = {
        {-1, Kind::Timeout},        {1, Kind::Timeout},       {-2, Kind::OutOfMemory},   {2, Kind::OutOfMemory},
        {-3, Kind::Invalid},        {3, Kind::Invalid},       {-4, Kind::LibUsb},        {4, Kind::LibUsb},
        {-5, Kind::NoDevice},       {5, Kind::NoDevice},      {-6, Kind::InvalidPacket}, {6, Kind::InvalidPacket},
        {-7, Kind::Nack},           {7, Kind::Nack},          {-8, Kind::Busy},          {8, Kind::Busy},
        {-9, Kind::Exists},         {9, Kind::Exists},        {-10, Kind::DoesNotExist}, {10, Kind::DoesNotExist},
        {-11, Kind::Unknown},       {11, Kind::Unknown},      {-12, Kind::NotSupported}, {12, Kind::Unknown},
        {-13, Kind::Unknown},       {-0xFFFF, Kind::Unknown}, {-0x20000, Kind::Unknown}, {INT_MIN, Kind::Unknown},
        {INT_MAX, Kind::Unknown},
    };
    // The codes 1 to 11 map alike in either sign, but -12 is NotSupported while 12 is Unknown.
    // INT_MIN is a case of its own because its negation does not fit an int. -0xFFFF and -0x20000
    // lie just outside the range of refusals, which runs from -0x10000 to -0x1FFFF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c_result);
        const auto result = vorpa::calc_result(c.c_result);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
    }
    EXPECT_TRUE(vorpa::calc_result(0).has_value());
}

// A refusal packs a 16-bit code as -(0x10000 + code), so -0x1FF0A carries 0xFF0A. A code of 0 is
// still a refusal, as -0x10000.
TEST(VorpaCalcResult, RefusalsCarryTheCalculatorsCode) {
    const struct {
        int c_result;
        std::uint16_t code;
    } cases[] = {
        {-0x1FF0A, 0xFF0A}, {-0x10000, 0x0000}, {-0x1FFFF, 0xFFFF}, {VORPA_REFUSED(0xFF01), 0xFF01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c_result);
        const auto result = vorpa::calc_result(c.c_result);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::Refused);
        EXPECT_EQ(result.error().refused_code(), c.code);
    }
}

// The message gives a refusal code as four hex digits and the debug form gives it in decimal:
// 0xFF0A is 65290 and 0x00AB is 171.
TEST(VorpaCalcError, EveryKindHasItsMessageAndDebugForm) {
    const struct {
        CalcError error;
        const char* message;
        const char* debug;
    } cases[] = {
        {CalcError(Kind::Io), "Input/output error", "Io"},
        {CalcError(Kind::Access), "Access denied (insufficient permissions)", "Access"},
        {CalcError(Kind::NotSupported), "Operation not supported or unimplemented on this platform", "NotSupported"},
        {CalcError(Kind::Timeout), "Timeout", "Timeout"},
        {CalcError(Kind::OutOfMemory), "Out of memory", "OutOfMemory"},
        {CalcError(Kind::LibUsb), "LibUSB error", "LibUsb"},
        {CalcError(Kind::NoDevice), "No device found", "NoDevice"},
        {CalcError(Kind::InvalidPacket), "Invalid packet received", "InvalidPacket"},
        {CalcError(Kind::Nack), "NACK received", "Nack"},
        {CalcError(Kind::Busy), "Busy", "Busy"},
        {CalcError(Kind::Invalid), "Invalid input", "Invalid"},
        {CalcError(Kind::Exists), "Already exists", "Exists"},
        {CalcError(Kind::DoesNotExist), "Path does not exist", "DoesNotExist"},
        {CalcError::refused(0xFF0A), "The calculator refused (it replied 0xff0a)", "Refused(65290)"},
        {CalcError::refused(0), "The calculator refused (it replied 0x0000)", "Refused(0)"},
        {CalcError::refused(0x00AB), "The calculator refused (it replied 0x00ab)", "Refused(171)"},
        {CalcError::usb(UsbError::Io), "USB error: `Input/Output Error`", "Usb(Io)"},
        {CalcError::usb(UsbError::BadDescriptor), "USB error: `Malformed descriptor`", "Usb(BadDescriptor)"},
        {CalcError::unknown_bpp(24), "Unknown bits-per-pixel value: `24`", "UnknownBpp(24)"},
        {CalcError(Kind::Unknown), "unknown error", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.message(), c.message);
        // The free function must give the same text as message(), so a change to one has to reach
        // the other.
        EXPECT_EQ(vorpa::fmt_calc_error(c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(VorpaCalcError, TextsWithAZeroByteFailWithItsPosition) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of five. Built from a plain literal, the view would end
    // at the zero byte and the text would pass as abc.
    const auto converted = vorpa::to_c_text("abc\0d"sv);
    ASSERT_FALSE(converted.has_value());
    const CalcError& error = converted.error();
    EXPECT_EQ(error.kind(), Kind::NulError);
    EXPECT_EQ(error.nul_error().position, 3u);
    EXPECT_EQ(error.message(), "Null byte in string: `nul byte found in provided data at position: 3`");
    // The debug form lists the bytes of the whole text, including the 100 that stands after the
    // zero byte.
    EXPECT_EQ(error.debug(), "NulError(NulError(3, [97, 98, 99, 0, 100]))");

    // This is a text of one zero byte, not an empty one: it fails at position 0, whereas the empty
    // text in the next test passes.
    const auto leading = vorpa::to_c_text("\0"sv);
    ASSERT_FALSE(leading.has_value());
    EXPECT_EQ(leading.error().message(), "Null byte in string: `nul byte found in provided data at position: 0`");
}

TEST(VorpaCalcError, TextsWithoutZeroBytesPassUnchanged) {
    const auto converted = vorpa::to_c_text("/documents/ünï.tns");
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(*converted, "/documents/ünï.tns");
    EXPECT_EQ(vorpa::to_c_text("")->size(), 0u);
}

}  // namespace
