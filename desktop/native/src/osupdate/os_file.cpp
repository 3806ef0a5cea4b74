/*
 * Fetches an OS image by finding its catalogue row, streaming the body into a part file and
 * renaming that file. get_os_file supplies the file name and address, and download_into_os_folder
 * does the rest. The first error met is passed back as text.
 */
#include "osupdate/os_file.hpp"

#include <fmt/format.h>

#include "osupdate/download_folder.hpp"
#include "osupdate/os_images.hpp"

namespace tessarel::osupdate {

std::expected<std::filesystem::path, std::string> download_into_os_folder(std::string_view file_name,
                                                                          const DownloadSource& source,
                                                                          events::Window& window) {
    auto folder = OsDownloadFolder::open();
    if (!folder) return std::unexpected(folder.error());
    PartFile part = folder->part_file_for(file_name);
    // The part file is created inside the callback, so a download that fails before the callback
    // runs has made no file, and the remove below does nothing.
    if (auto downloaded = download_os_file(source, [&] { return part.create(); }, window); !downloaded) {
        part.remove();
        return std::unexpected(downloaded.error());
    }
    return part.move_to_final();
}

std::expected<std::string, std::string> get_os_file(std::string_view os_extension, events::Window& window) {
    const OsImage* image = find_os_image(os_extension);
    if (image == nullptr) return std::unexpected(fmt::format("Tessarel has no OS for {} calculators", os_extension));
    auto path = download_into_os_folder(image->file, DownloadSource{.address = std::string(image->download_address), .ca_file = {}},
                                        window);
    if (!path) return std::unexpected(path.error());
    return path->string();
}

}  // namespace tessarel::osupdate
