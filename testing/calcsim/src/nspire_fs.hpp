#pragma once
// The calculator's in-memory file system: folders and files with dates, keyed
// by path. Not locked itself: its owner's lock guards it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calcsim/nspire.hpp"

namespace calcsim::nspire {

struct Entry {
    bool folder = false;
    Bytes content;
    std::uint32_t date = kDefaultDate;
};

struct ListedEntry {
    std::string name;
    bool folder = false;
    std::uint32_t size = 0;
    std::uint32_t date = 0;
};

class FileSystem {
public:
    // "/" followed by the components joined by "/"; empty components are
    // dropped, so "documents//a/" is "/documents/a" and "" is the root.
    static std::string normalise(std::string_view path);

    // The root is a folder that always exists.
    std::optional<Entry> find(std::string_view path) const;
    std::expected<std::vector<ListedEntry>, ReplyCode> list(std::string_view folder) const;

    ReplyCode make_folder(std::string_view path, std::uint32_t date);
    ReplyCode remove_folder(std::string_view path);  // only an empty one
    ReplyCode remove_file(std::string_view path);
    ReplyCode copy_file(std::string_view from, std::string_view to, std::uint32_t date);
    ReplyCode move(std::string_view from, std::string_view to);  // a file or a whole folder
    // A write starts with an empty file (replacing one) and grows chunk by chunk.
    ReplyCode start_file(std::string_view path, std::uint32_t date);
    void append(std::string_view path, std::span<const std::uint8_t> bytes);

    // Seeding creates missing parents; false when a file and a folder collide.
    bool seed_folder(std::string_view path, std::uint32_t date);
    bool seed_file(std::string_view path, Bytes content, std::uint32_t date);

private:
    static std::string parent_of(const std::string& normalised);
    bool is_folder(const std::string& normalised) const;
    ReplyCode check_new(const std::string& normalised) const;  // free name in an existing folder

    std::map<std::string, Entry> entries_;  // normalised path (never the root) to entry
};

}  // namespace calcsim::nspire
