#pragma once

#include <span>

#include "bridge/command.hpp"

namespace tessarel::bridge {

// Every command the page can call. A name without a row is "not found".
std::span<const Command> command_table();

}  // namespace tessarel::bridge
