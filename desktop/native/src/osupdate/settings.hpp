#pragma once
// Addresses on Texas Instruments' site and how the program names itself there.
// The one place to change when the site moves.

#include <string_view>

namespace tessarel::osupdate::settings {

inline constexpr std::string_view user_agent = "Tessarel/1.0.5";

// Each download address ends in the image's file name.
inline constexpr std::string_view cx_download =
    "https://education.ti.com/download/en/ed-tech/nspire/os/TI-NspireCX-4.5.5.79.tco";
inline constexpr std::string_view cx_page = "https://education.ti.com/en/software/details/en/ti-nspire-cx-os";
inline constexpr std::string_view cx_cas_download =
    "https://education.ti.com/download/en/ed-tech/nspire/os/TI-NspireCXCAS-4.5.5.79.tcc";
inline constexpr std::string_view cx_cas_page = "https://education.ti.com/en/software/details/en/ti-nspire-cx-cas-os";
inline constexpr std::string_view cx_ii_download =
    "https://education.ti.com/download/en/ed-tech/nspire/os/TI-NspireCXII-6.4.0.74.tco2";
inline constexpr std::string_view cx_ii_page = "https://education.ti.com/en/software/details/en/ti-nspire-cx-ii-os";
inline constexpr std::string_view cx_ii_cas_download =
    "https://education.ti.com/download/en/ed-tech/nspire/os/TI-NspireCXIICAS-6.4.0.74.tcc2";
inline constexpr std::string_view cx_ii_cas_page =
    "https://education.ti.com/en/software/details/en/ti-nspire-cx-ii-cas-os";

}  // namespace tessarel::osupdate::settings
