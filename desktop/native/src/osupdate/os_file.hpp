#pragma once
// Fetching an OS image into the OS download folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "events/window.hpp"
#include "osupdate/download.hpp"

namespace tessarel::osupdate {

// Downloads `source` through a part file of this download's own and renames it
// to `file_name` in the OS download folder, replacing an older file only on
// success. Answers the final path. A failed download leaves no part file.
std::expected<std::filesystem::path, std::string> download_into_os_folder(std::string_view file_name,
                                                                          const DownloadSource& source,
                                                                          events::Window& window);

// The work of `download_os`: the catalogue's image for `os_extension`, always
// downloaded anew. Answers the image's full path.
std::expected<std::string, std::string> get_os_file(std::string_view os_extension, events::Window& window);

}  // namespace tessarel::osupdate
