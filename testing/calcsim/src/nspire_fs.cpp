/*
 * Keeps a tree of folders and files in one sorted map from full path to entry. Public methods
 * normalise their paths first, and the private helpers expect that form. New names pass a common
 * check that the name is free and its parent is a folder, while seeding builds the missing parents
 * itself. Because the map is sorted, everything below a folder forms one run of keys, which
 * listing, removing and moving rely on.
 */
#include "nspire_fs.hpp"

#include <ranges>

namespace calcsim::nspire {
namespace {

constexpr std::string_view kRoot = "/";

// True only for paths strictly below the folder. The slash test keeps "/ab" out of "/a". The root
// does not work as the folder here, because its own slash is already the last character.
bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::string FileSystem::normalise(std::string_view path) {
    std::string out;
    // Only slashes matter: "." and ".." stay as ordinary names.
    for (const auto part : path | std::views::split('/')) {
        if (part.empty()) continue;
        out += '/';
        out.append(part.begin(), part.end());
    }
    return out.empty() ? std::string(kRoot) : out;
}

std::string FileSystem::parent_of(const std::string& normalised) {
    const auto slash = normalised.rfind('/');
    // The slash at position 0 belongs to a top-level name such as "/documents", whose parent is
    // the root; substr would give an empty string there.
    return slash == 0 ? std::string(kRoot) : normalised.substr(0, slash);
}

bool FileSystem::is_folder(const std::string& normalised) const {
    if (normalised == kRoot) return true;
    const auto it = entries_.find(normalised);
    return it != entries_.end() && it->second.folder;
}

// Changes nothing; Done means the name may be created. A parent that is a file gives NotAFolder, a
// missing one NotFound.
ReplyCode FileSystem::check_new(const std::string& normalised) const {
    if (normalised == kRoot || entries_.contains(normalised)) return ReplyCode::Exists;
    const auto parent = parent_of(normalised);
    if (is_folder(parent)) return ReplyCode::Done;
    return entries_.contains(parent) ? ReplyCode::NotAFolder : ReplyCode::NotFound;
}

std::optional<Entry> FileSystem::find(std::string_view path) const {
    const auto p = normalise(path);
    // The root has no map entry, so one is made up for it.
    if (p == kRoot) return Entry{.folder = true, .content = {}, .date = kDefaultDate};
    const auto it = entries_.find(p);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::vector<ListedEntry>, ReplyCode> FileSystem::list(std::string_view folder) const {
    const auto p = normalise(folder);
    if (!is_folder(p)) return std::unexpected(entries_.contains(p) ? ReplyCode::NotAFolder : ReplyCode::NotFound);
    // The root already ends in a slash; adding another would match no key.
    const auto prefix = p == kRoot ? std::string(kRoot) : p + '/';
    std::vector<ListedEntry> out;
    // Visits everything below the folder, at any depth. With the prefix "/a/", the key "/a/b"
    // gives the name "b", while "/a/b/c" gives "b/c" and is skipped.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
        const auto name = it->first.substr(prefix.size());
        if (name.find('/') != std::string::npos) continue;
        out.push_back({.name = name,
                       .folder = it->second.folder,
                       .size = static_cast<std::uint32_t>(it->second.content.size()),
                       .date = it->second.date});
    }
    return out;
}

ReplyCode FileSystem::make_folder(std::string_view path, std::uint32_t date) {
    const auto p = normalise(path);
    const auto code = check_new(p);
    if (code == ReplyCode::Done) entries_[p] = Entry{.folder = true, .content = {}, .date = date};
    return code;
}

ReplyCode FileSystem::remove_folder(std::string_view path) {
    const auto p = normalise(path);
    if (p == kRoot) return ReplyCode::BadRequest;
    const auto it = entries_.find(p);
    if (it == entries_.end()) return ReplyCode::NotFound;
    if (!it->second.folder) return ReplyCode::NotAFolder;
    // The search starts at "/a/" and not right after "/a", because a sibling such as "/a.txt"
    // sorts between the folder and its contents.
    const auto first_inside = entries_.lower_bound(p + '/');
    if (first_inside != entries_.end() && inside(first_inside->first, p)) return ReplyCode::NotEmpty;
    entries_.erase(it);
    return ReplyCode::Done;
}

ReplyCode FileSystem::remove_file(std::string_view path) {
    const auto it = entries_.find(normalise(path));
    if (it == entries_.end()) return ReplyCode::NotFound;
    if (it->second.folder) return ReplyCode::IsAFolder;
    entries_.erase(it);
    return ReplyCode::Done;
}

// Copies files only, and never over an existing entry. The copy gets the given date, not that of
// its source.
ReplyCode FileSystem::copy_file(std::string_view from, std::string_view to, std::uint32_t date) {
    const auto source = entries_.find(normalise(from));
    if (source == entries_.end()) return ReplyCode::NotFound;
    if (source->second.folder) return ReplyCode::IsAFolder;
    const auto target = normalise(to);
    const auto code = check_new(target);
    if (code == ReplyCode::Done) entries_[target] = Entry{.folder = false, .content = source->second.content, .date = date};
    return code;
}

ReplyCode FileSystem::move(std::string_view from, std::string_view to) {
    const auto source = normalise(from);
    const auto target = normalise(to);
    if (source == kRoot) return ReplyCode::BadRequest;
    const auto it = entries_.find(source);
    if (it == entries_.end()) return ReplyCode::NotFound;
    // Moving "/a" to "/a/b" would put the folder below itself. Moving a path onto itself is caught
    // by check_new, which answers Exists.
    if (inside(target, source)) return ReplyCode::BadRequest;
    const auto code = check_new(target);
    if (code != ReplyCode::Done) return code;
    // Paths inside a folder sort together right after "folder/".
    std::vector<std::pair<std::string, Entry>> moved;
    // The entries are taken out whole, so content and dates survive the move.
    moved.emplace_back(target, std::move(it->second));
    entries_.erase(it);
    // No increment here: erase returns the next key.
    for (auto at = entries_.lower_bound(source + '/'); at != entries_.end() && inside(at->first, source);) {
        // Moving "/a" to "/b" turns "/a/x" into "/b" + "/x". The new path is built before erase
        // destroys the old key.
        moved.emplace_back(target + at->first.substr(source.size()), std::move(at->second));
        at = entries_.erase(at);
    }
    for (auto& [path, entry] : moved) entries_[path] = std::move(entry);
    return ReplyCode::Done;
}

// Unlike the other creating calls, this accepts an existing file, whose content is dropped and
// whose date is replaced at once.
ReplyCode FileSystem::start_file(std::string_view path, std::uint32_t date) {
    const auto p = normalise(path);
    const auto it = entries_.find(p);
    if (it != entries_.end()) {
        if (it->second.folder) return ReplyCode::IsAFolder;
        it->second = Entry{.folder = false, .content = {}, .date = date};
        return ReplyCode::Done;
    }
    const auto code = check_new(p);
    if (code == ReplyCode::Done) entries_[p] = Entry{.folder = false, .content = {}, .date = date};
    return code;
}

void FileSystem::append(std::string_view path, std::span<const std::uint8_t> bytes) {
    const auto it = entries_.find(normalise(path));
    // An unknown path or a folder is ignored without any report to the caller.
    if (it == entries_.end() || it->second.folder) return;
    it->second.content.insert(it->second.content.end(), bytes.begin(), bytes.end());
}

bool FileSystem::seed_folder(std::string_view path, std::uint32_t date) {
    const auto p = normalise(path);
    if (p == kRoot) return true;
    if (const auto it = entries_.find(p); it != entries_.end()) return it->second.folder;
    // Recursion climbs to the nearest existing ancestor, then creates folders on the way back
    // down. If that ancestor is a file, false comes back before anything has been created.
    if (!seed_folder(parent_of(p), date)) return false;
    entries_[p] = Entry{.folder = true, .content = {}, .date = date};
    return true;
}

bool FileSystem::seed_file(std::string_view path, Bytes content, std::uint32_t date) {
    const auto p = normalise(path);
    if (p == kRoot || !seed_folder(parent_of(p), date)) return false;
    // An existing file is replaced; only a folder of the same name stops the seeding.
    if (const auto it = entries_.find(p); it != entries_.end() && it->second.folder) return false;
    entries_[p] = Entry{.folder = false, .content = std::move(content), .date = date};
    return true;
}

}  // namespace calcsim::nspire
