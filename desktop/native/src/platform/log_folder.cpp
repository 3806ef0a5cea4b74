/*
 * Picks the folder for the log from environment variables, the first usable one winning, and does
 * not create it.
 */
#include "platform/log_folder.hpp"

#include <cstdlib>

namespace tessarel::platform {

namespace {

#ifndef _WIN32
// An empty or relative XDG/HOME value names no usable folder.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}
#endif

}  // namespace

std::optional<std::filesystem::path> local_app_data_folder() {
    // This comes first on Linux too, and the value is used without the absolute-path test applied
    // to the others.
    if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr)
        return std::filesystem::path(value);
#ifndef _WIN32
    if (auto state = absolute_from_env("XDG_STATE_HOME")) return state;
    // HOME set to /home/u gives /home/u/.local/state.
    if (auto home = absolute_from_env("HOME")) return *home / ".local" / "state";
#endif
    return std::nullopt;
}

}  // namespace tessarel::platform
