#pragma once
// The back end's one logger: a timestamped line to standard error and to the
// per-user log file. No levels, no configuration, never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarel::log {

// Writes "<UTC timestamp> <message>\n" to standard error, then appends it to
// the log file (opened, and rotated when large, by the first call). Safe from
// any thread; lines of different threads never mix inside the file.
void log_line(std::string_view message);

// Where the log file lives, or none when no folder for it can be named.
// Checks nothing on disk.
std::optional<std::filesystem::path> log_file_path();

// "YYYY-MM-DD hh:mm:ss.mmmZ" for a time given as seconds and nanoseconds since
// 1970-01-01 00:00:00 UTC; milliseconds are truncated.
std::string format_timestamp(std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace tessarel::log
