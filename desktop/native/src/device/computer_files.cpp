#include "device/computer_files.hpp"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/path_text.hpp"

namespace tessarel::device {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int number) {
    return fmt::format("{} (os error {})", std::generic_category().message(number), number);
}

// The streams fail through the system's calls, which leave their reason in
// errno; a failure that left none (a short write) is reported as an I/O error.
std::string last_os_error_text() { return os_error_text(errno != 0 ? errno : EIO); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_computer_file(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(last_os_error_text());
    std::vector<std::uint8_t> bytes;
    char chunk[64 * 1024];
    for (;;) {
        in.read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (in.eof()) break;
        if (!in) return std::unexpected(last_os_error_text());
    }
    if (in.bad()) return std::unexpected(last_os_error_text());
    return bytes;
}

std::expected<void, std::string> replace_computer_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    std::random_device random;
    fs::path temporary;
    std::ofstream out;
    // Created new, so an existing file or a link of that name is never written through.
    for (int attempt = 0; !out.is_open(); ++attempt) {
        temporary = target;
        temporary += fmt::format(".{:08x}.part", random());
        errno = 0;
        out.open(temporary, std::ios::binary | std::ios::out | std::ios::noreplace);
        if (!out.is_open() && (errno != EEXIST || attempt == 9)) return std::unexpected(last_os_error_text());
    }

    errno = 0;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::error_code error;
    if (!out) {
        auto text = last_os_error_text();
        fs::remove(temporary, error);
        return std::unexpected(text);
    }
    fs::rename(temporary, target, error);
    if (error) {
        auto text = os_error_text(error.value());
        fs::remove(temporary, error);
        return std::unexpected(text);
    }
    return {};
}

std::optional<std::string> computer_file_name(const fs::path& path) {
    std::optional<fs::path> last;
    for (const auto& component : path.relative_path()) {
        if (component.empty() || component == ".") continue;
        last = component;
    }
    if (!last || *last == "..") return std::nullopt;
    return platform::path_to_text(*last);
}

bool is_single_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    const fs::path as_path = platform::path_from_text(name);
    return !as_path.has_root_path() && as_path.filename() == as_path;
}

}  // namespace tessarel::device
