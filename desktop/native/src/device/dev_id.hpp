#pragma once
// A calculator's key everywhere: its USB bus number and device address.

#include <compare>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tessarel::device {

struct DevId {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;

    auto operator<=>(const DevId&) const = default;
};

struct DevIdHash {
    std::size_t operator()(DevId id) const noexcept {
        return (static_cast<std::size_t>(id.bus_number) << 8) | id.address;
    }
};

// {"address": 5, "busNumber": 1}
void to_json(nlohmann::json& json, DevId id);

}  // namespace tessarel::device
