#pragma once
// The TI-Nspire OS image commands.

#include <expected>
#include <optional>
#include <string>

#include "events/window.hpp"
#include "osupdate/os_images.hpp"

namespace tessarel::bridge {

std::optional<osupdate::OsTarget> os_target(std::string os_extension);

// Answers the full path of the downloaded image.
std::expected<std::string, std::string> download_os(std::string os_extension, events::WindowHandle window);

}  // namespace tessarel::bridge
