#pragma once
// The payload of `deviceError`: a calculator stopped answering, and the page
// drops its waiting operations.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tessarel::device {

struct DeviceError {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;
    std::string message;
};

// {"address", "busNumber", "message"}
nlohmann::json serialize_device_error(const DeviceError& error);

}  // namespace tessarel::device
