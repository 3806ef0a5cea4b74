/*
 * Names the user's cache folder from the environment without creating it; the caller has to do
 * that.
 */
#include "platform/cache_folder.hpp"

#include <cstdlib>
#include <system_error>

namespace tessarel::platform {

namespace {

std::filesystem::path absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return {};
    std::filesystem::path path(value);
    // Unset, empty and relative values all come back as an empty path, so callers need a single
    // test.
    return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_cache_folder() {
#ifdef _WIN32
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    return temp;
#else
    if (auto xdg = absolute_from_env("XDG_CACHE_HOME"); !xdg.empty()) return xdg;
    // HOME set to /home/u gives /home/u/.cache.
    if (auto home = absolute_from_env("HOME"); !home.empty()) return home / ".cache";
    return std::unexpected(std::string("Neither XDG_CACHE_HOME nor HOME names a folder for cached files"));
#endif
}

}  // namespace tessarel::platform
