#pragma once
// The runner's calculator options: `--NAME` or `--NAME=ARGUMENT` plugs one
// simulated calculator made by that entry's factory.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "calcsim/testbed.hpp"

namespace calcsim::runner {

struct Calculator {
    DeviceConfig config;  // its bus and address are the runner's to set
    std::unique_ptr<DeviceModel> model;
};

struct ModelOption {
    std::string_view name;
    std::string_view argument;  // what ARGUMENT stands for in the usage text; empty: none taken
    std::string_view description;
    // Given the text after '='; an error message for a bad argument.
    std::expected<Calculator, std::string> (*make)(std::optional<std::string_view> argument);
};

std::span<const ModelOption> model_options();

}  // namespace calcsim::runner
