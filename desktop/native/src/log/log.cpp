/*
 * Writes timestamped lines to standard error and to a log file that the first line opens. The file
 * is held in one process-wide state whose mutex orders the appends. Failing to find the folder,
 * create it or open the file leaves the state without a file, and lines then go to standard error
 * alone.
 */
#include "log/log.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/append_file.hpp"
#include "platform/log_folder.hpp"

namespace tessarel::log {

namespace {

// A file above this size at start-up is moved aside to "<name>.old".
constexpr std::uintmax_t rotation_size = 1'000'000;

struct LogState {
    explicit LogState(std::optional<platform::AppendFile> opened) : file(std::move(opened)) {}
    std::mutex mutex;
    std::optional<platform::AppendFile> file;
};

std::optional<platform::AppendFile> open_log_file() {
    auto path = log_file_path();
    if (!path) return std::nullopt;

    std::error_code error;
    if (path->has_parent_path()) {
        std::filesystem::create_directories(path->parent_path(), error);
        if (error) return std::nullopt;
    }

    // Each failure here only means the old file keeps growing.
    auto size = std::filesystem::file_size(*path, error);
    // Exactly 1,000,000 bytes still stays in place. The check runs once per process, so the file
    // can outgrow the limit until the next start.
    if (!error && size > rotation_size) {
        auto previous = *path;
        previous += ".old";
        std::filesystem::rename(*path, previous, error);
    }
    return platform::AppendFile::open(*path);
}

// Created, and the file opened, by the first line; concurrent first callers wait.
LogState& log_state() {
    // The result is kept for the whole run: if opening failed here, no later line tries again.
    static LogState state(open_log_file());
    return state;
}

std::string timestamp_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would wrap to a huge unsigned value, so it is shown as the epoch
    // itself.
    if (since_epoch.count() < 0) return format_timestamp(0, 0);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return format_timestamp(static_cast<std::uint64_t>(seconds.count()),
                            static_cast<std::uint32_t>(nanoseconds.count()));
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    auto folder = platform::local_app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "Tessarel" / "tessarel.log";
}

std::string format_timestamp(std::uint64_t seconds, std::uint32_t nanoseconds) {
    // Civil date from a day count, proleptic Gregorian, on unsigned values only.
    const std::uint64_t z = seconds / 86400 + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z % 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", year, month, day,
                       seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, nanoseconds / 1'000'000);
}

void log_line(std::string_view message) {
    std::string line = fmt::format("{} {}\n", timestamp_now(), message);
    // Written before the log state is touched, so the line is out even if the file can't be
    // opened.
    platform::write_to_standard_error(line);

    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    if (state.file) state.file->append(line);
}

}  // namespace tessarel::log
