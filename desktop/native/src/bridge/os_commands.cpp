/*
 * Passes both OS image commands straight to osupdate; the download dereferences its window handle,
 * which must therefore not be null.
 */
#include "bridge/os_commands.hpp"

#include "osupdate/os_file.hpp"

namespace tessarel::bridge {

std::optional<osupdate::OsTarget> os_target(std::string os_extension) { return osupdate::os_target(os_extension); }

std::expected<std::string, std::string> download_os(std::string os_extension, events::WindowHandle window) {
    return osupdate::get_os_file(os_extension, *window);
}

}  // namespace tessarel::bridge
