#pragma once
// Where downloaded OS images go: the folder "Tessarel-OS" in the user's own
// cache folder, and one part file per download, so two downloads of the same
// image never write into the same file.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/private_files.hpp"

namespace tessarel::osupdate {

class PartFile {
public:
    // Creates the part file, under a name no other download uses.
    std::expected<platform::OutputFile, std::string> create();
    // Renames the part file over the final name and answers the final path.
    std::expected<std::filesystem::path, std::string> move_to_final();
    // Removes the part file if it was created; a failure is ignored.
    void remove();

private:
    friend class OsDownloadFolder;
    PartFile(std::shared_ptr<const platform::PrivateFolder> folder, std::string final_name)
        : folder_(std::move(folder)), final_name_(std::move(final_name)) {}

    std::shared_ptr<const platform::PrivateFolder> folder_;
    std::string final_name_;
    std::string part_name_;  // empty until created
};

class OsDownloadFolder {
public:
    // Creates the folder (mode 0700) with any missing parents; an existing one is fine.
    static std::expected<OsDownloadFolder, std::string> open();

    const std::filesystem::path& path() const { return folder_->path(); }
    PartFile part_file_for(std::string_view final_name) const { return PartFile(folder_, std::string(final_name)); }

private:
    explicit OsDownloadFolder(std::shared_ptr<const platform::PrivateFolder> folder) : folder_(std::move(folder)) {}

    std::shared_ptr<const platform::PrivateFolder> folder_;
};

}  // namespace tessarel::osupdate
