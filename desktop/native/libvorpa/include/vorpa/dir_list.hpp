#pragma once
// Folder listings as the C core returns them, and the entries the page sees.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorpa/vorpa.h"

namespace vorpa {

// Owns one listing of the C core; releasing it frees the listing.
class DirList {
public:
    // Takes over `list` (may be null: an empty listing).
    explicit DirList(vorpa_dir_list* list) : list_(list) {}

    std::span<const vorpa_dir_item> entries() const {
        if (!list_) return {};
        return {list_->items, static_cast<std::size_t>(list_->count)};
    }
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }
    std::size_t size() const { return entries().size(); }

private:
    struct Free {
        void operator()(vorpa_dir_list* list) const { vorpa_dirlist_free(list); }
    };
    std::unique_ptr<vorpa_dir_list, Free> list_;
};

enum class EntryType { File, Directory };

// A type code of 1 is a folder; 0, and any code the calculator should not
// send, a file.
EntryType entry_type_from_raw(const vorpa_dir_item& item);

struct FileInfo {
    std::string path;  // the entry's name, not a full path
    bool is_dir = false;
    std::uint64_t date = 0;  // the calculator's date value, unchanged
    std::uint64_t size = 0;
    bool operator==(const FileInfo&) const = default;
};

std::vector<FileInfo> collect_file_infos(const DirList& list);

// {"date", "isDir", "path", "size"}
void to_json(nlohmann::json& json, const FileInfo& info);

}  // namespace vorpa
