#pragma once
// The folder where files cached for this user alone belong.

#include <expected>
#include <filesystem>
#include <string>

namespace tessarel::platform {

// Linux: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache (the
// shared /tmp would let other users plant files there). Windows: the user's own
// temporary folder. Fails when none can be named.
std::expected<std::filesystem::path, std::string> user_cache_folder();

}  // namespace tessarel::platform
