/*
 * Reads and writes whole files through the files layer, turning its std::error_code into display
 * text, and works out which names stand for a single file. The two name functions look only at the
 * text of a path and never touch the disk.
 */
#include "device/computer_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "files/local_files.hpp"
#include "platform/path_text.hpp"

namespace tessarel::device {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_computer_file(const fs::path& path) {
    auto bytes = files::read_whole_file(path);
    if (!bytes) return std::unexpected(os_error_text(bytes.error()));
    return std::move(*bytes);
}

std::expected<void, std::string> replace_computer_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    if (auto replaced = files::replace_file(target, bytes); !replaced)
        return std::unexpected(os_error_text(replaced.error()));
    return {};
}

std::optional<std::string> computer_file_name(const fs::path& path) {
    std::optional<fs::path> last;
    // Walking relative_path() keeps a root from ever being the answer. A trailing separator gives
    // an empty component, so "docs/a.tns/" still ends with last set to "a.tns".
    for (const auto& component : path.relative_path()) {
        if (component.empty() || component == ".") continue;
        last = component;
    }
    if (!last || *last == "..") return std::nullopt;
    return platform::path_to_text(*last);
}

bool is_single_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Both separators are refused on every system, also where a backslash is an ordinary character
    // in a name.
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    const fs::path as_path = platform::path_from_text(name);
    // Catches roots written without a separator, such as "C:" on Windows.
    return !as_path.has_root_path() && as_path.filename() == as_path;
}

}  // namespace tessarel::device
