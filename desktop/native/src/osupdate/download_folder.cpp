/*
 * Each download writes under a random part name in a shared private folder and takes its final
 * name only when complete. PartFile::create must succeed before move_to_final is called. An empty
 * part_name_ means there is nothing to delete, so remove can be called at any stage.
 */
#include "osupdate/download_folder.hpp"

#include <fmt/format.h>

#include <random>

#include "platform/cache_folder.hpp"

namespace tessarel::osupdate {

std::expected<platform::OutputFile, std::string> PartFile::create() {
    std::random_device random;
    // A name left behind by a crashed run can collide; another try will not.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For the final name a.tco and the random value 0x1f, this gives a.tco.0000001f.part.
        std::string name = fmt::format("{}.{:08x}.part", final_name_, random());
        auto file = folder_->create_new_file(name);
        if (file) {
            part_name_ = std::move(name);
            return std::move(*file);
        }
        // Only a taken name earns another draw; a different error ends the loop at once.
        if (file.error() != std::errc::file_exists) return std::unexpected(file.error().message());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists).message());
}

std::expected<std::filesystem::path, std::string> PartFile::move_to_final() {
    if (auto renamed = folder_->replace(part_name_, final_name_); !renamed) return std::unexpected(renamed.error());
    // The part name no longer exists after the rename, so a later remove must find nothing to do.
    part_name_.clear();
    return folder_->path() / final_name_;
}

void PartFile::remove() {
    if (part_name_.empty()) return;
    folder_->remove(part_name_);
    part_name_.clear();
}

std::expected<OsDownloadFolder, std::string> OsDownloadFolder::open() {
    auto cache = platform::user_cache_folder();
    if (!cache) return std::unexpected(cache.error());
    auto folder = platform::PrivateFolder::open(*cache / "Tessarel-OS");
    if (!folder) return std::unexpected(folder.error());
    return OsDownloadFolder(std::make_shared<const platform::PrivateFolder>(std::move(*folder)));
}

}  // namespace tessarel::osupdate
