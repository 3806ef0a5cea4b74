/*
 * Converts raw directory items into FileInfo values that own their text, so they can outlive the
 * list, and writes each of those as a JSON object.
 */
#include "vorpa/dir_list.hpp"

#include <nlohmann/json.hpp>

#include "c_field_text.hpp"

namespace vorpa {

// Type 1 is a directory; all other values count as files.
EntryType entry_type_from_raw(const vorpa_dir_item& item) {
    return item.type == 1 ? EntryType::Directory : EntryType::File;
}

std::vector<FileInfo> collect_file_infos(const DirList& list) {
    std::vector<FileInfo> infos;
    infos.reserve(list.size());
    for (const auto& item : list)
        infos.push_back(FileInfo{
            .path = c_field_text(item.name),
            .is_dir = entry_type_from_raw(item) == EntryType::Directory,
            .date = item.date,
            .size = item.size,
        });
    return infos;
}

void to_json(nlohmann::json& json, const FileInfo& info) {
    json = {{"path", info.path}, {"isDir", info.is_dir}, {"date", info.date}, {"size", info.size}};
}

}  // namespace vorpa
