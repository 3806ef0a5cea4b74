#pragma once
// The first TI-Nspire on the USB bus, opened for one command-line run.

#include <expected>
#include <optional>
#include <string>

#include "vorpa/calc_handle.hpp"

namespace tessarel::cli {

// None when no TI-Nspire (plain or CX II) is connected; the TI-89 Titanium is
// never chosen. An error is the line to show: listing, opening or connecting failed.
std::expected<std::optional<vorpa::CalcHandle>, std::string> open_first_calculator();

}  // namespace tessarel::cli
