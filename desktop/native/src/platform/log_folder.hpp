#pragma once
// The per-user folder under which the program keeps its log.

#include <filesystem>
#include <optional>

namespace tessarel::platform {

// LOCALAPPDATA whenever it is set, even empty (then the log lands relative to
// the working folder). Linux has no such variable, so there its counterpart is
// $XDG_STATE_HOME, else $HOME/.local/state. None when nothing names a folder.
std::optional<std::filesystem::path> local_app_data_folder();

}  // namespace tessarel::platform
