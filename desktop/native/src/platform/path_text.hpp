#pragma once
// File-system names as UTF-8 text and back. Names that are not valid Unicode
// get U+FFFD in place of each invalid sequence, so they can still be shown.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessarel::platform {

std::string path_to_text(const std::filesystem::path& path);

// A path from UTF-8 text (the bridge's JSON strings).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace tessarel::platform
