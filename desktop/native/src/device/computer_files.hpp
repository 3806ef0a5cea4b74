#pragma once
// The computer's side of TI-Nspire transfers: files read whole, and files
// written so that a failure never leaves a partial file or harms an existing one.
// Errors read "<the system's message> (os error <number>)".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarel::device {

std::expected<std::vector<std::uint8_t>, std::string> read_computer_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file beside `target`, then renames it over
// `target`; on failure the temporary file is removed and `target` untouched.
std::expected<void, std::string> replace_computer_file(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes);

// The last component of a computer path as text (invalid sequences
// replaced), with trailing separators and "." components ignored; none when
// the path ends in a root, in ".." or is empty.
std::optional<std::string> computer_file_name(const std::filesystem::path& path);

// True when `name` names exactly one entry inside a folder: not empty, not "."
// or "..", and free of "/", "\" and anything else the computer reads as a root.
bool is_single_file_name(std::string_view name);

}  // namespace tessarel::device
