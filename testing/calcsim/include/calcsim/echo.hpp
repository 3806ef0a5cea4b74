#pragma once
// A trivial device: every bulk OUT transfer comes back unchanged on the IN
// endpoint. It stands in for a calculator where only the USB layer matters.

#include <memory>

#include "calcsim/testbed.hpp"

namespace calcsim {

inline constexpr std::uint8_t kEchoOut = 0x01;
inline constexpr std::uint8_t kEchoIn = 0x81;

// A device with one bulk pipe each way (kEchoOut, kEchoIn) and the given product id.
DeviceConfig echo_config(std::uint16_t product_id = 0xE012);
std::unique_ptr<DeviceModel> make_echo_model();

}  // namespace calcsim
