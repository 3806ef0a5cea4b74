#pragma once
// The simulator's own speed: bulk round trips (one OUT transfer, then its echo
// read back) per second through an echo device, the ceiling for any protocol
// run through it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "calcsim/testbed.hpp"

namespace calcsim {

// Plugs an echo device at `bus`:`address` (away from bus 1, where calculators
// go), times `size`-byte round trips through a libusb context of its own for
// `run_for`, and unplugs it again.
std::expected<double, std::string> echo_round_trips_per_second(
    Testbed& testbed, std::size_t size, std::chrono::milliseconds run_for = std::chrono::seconds(1),
    std::uint8_t bus = 9, std::uint8_t address = 1);

}  // namespace calcsim
