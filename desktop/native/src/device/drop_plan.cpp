/*
 * Turns dropped paths into a list of uploads and a list of things left out. plan_drop cleans up
 * each path and sorts it by kind; folders go to scan_drop_folder, which calls itself for
 * sub-folders and appends to the same two lists. Both use the same test for documents, so a file
 * is judged alike whether dropped itself or found in a folder.
 */
#include "device/drop_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/path_text.hpp"

namespace tessarel::device {

namespace fs = std::filesystem;

namespace {

constexpr int deepest_walked = 8;

bool is_document(const fs::path& path) {
    const std::string name = platform::path_to_text(path.filename());
    const auto dot = name.rfind('.');
    // A name that only starts with a dot has no extension here, so ".tns" is no document. The last
    // dot counts: "a.tns.bak" has the extension "bak".
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    constexpr std::string_view tns = "tns";
    return std::ranges::equal(extension, tns, [](char a, char b) {
        // Lowers ASCII letters only, so "A.TNS" matches whatever the locale.
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

// A dropped "docs/" or "docs/." names the folder docs.
fs::path without_trailing_separators(const fs::path& path) {
    fs::path trimmed = path;
    // A bare root has no relative path and stops the loop, so "/" stays as it is. For "." the
    // parent is empty, and the path is then returned unchanged.
    while (trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == "."))
        trimmed = trimmed.parent_path();
    return trimmed.empty() ? path : trimmed;
}

// Relative to base when it lies under it, else the whole path.
std::string shown_path(const fs::path& path, const fs::path& base) {
    // Compares whole components, not characters, so "/u/do" isn't taken for a parent of "/u/docs".
    // With base "/u", the path "/u/docs/a.txt" is shown as "docs/a.txt".
    auto [base_end, path_rest] = std::ranges::mismatch(base, path);
    if (base_end != base.end()) return platform::path_to_text(path);
    fs::path relative;
    for (auto it = path_rest; it != path.end(); ++it) relative /= *it;
    return platform::path_to_text(relative);
}

enum class Kind { Unknown, Folder, File };

// What the path finally names, symbolic links followed.
Kind kind_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A link whose target is missing ends up here as Unknown, as does a path whose status can't be
    // read.
    if (error || !fs::exists(status)) return Kind::Unknown;
    return fs::is_directory(status) ? Kind::Folder : Kind::File;
}

}  // namespace

void to_json(nlohmann::json& json, const UploadPlanEntry& entry) {
    json = {{"src", entry.src}, {"folder", entry.folder ? nlohmann::json(*entry.folder) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& json, const DropPlan& plan) {
    json = {{"uploads", plan.uploads}, {"skipped", plan.skipped}};
}

std::expected<void, std::error_code> scan_drop_folder(const fs::path& folder, const fs::path& base, int depth,
                                                      std::vector<fs::path>& found,
                                                      std::vector<std::string>& skipped) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::unexpected(error);

    // The names are collected first so they can be sorted, which makes the plan's order
    // independent of the order the system lists them in.
    std::vector<fs::path> names;
    // An entry the system can't report ends the listing quietly.
    for (; entries != fs::directory_iterator(); entries.increment(error)) names.push_back(entries->path().filename());
    // Byte order of the UTF-8 names: "Z.tns" before "a.tns".
    std::ranges::sort(names, {}, [](const fs::path& name) { return name.u8string(); });

    for (const auto& name : names) {
        // Names starting with a dot are passed over without a line in `skipped`. This holds only
        // inside folders; a dropped path itself isn't tested for it.
        if (platform::path_to_text(name).starts_with('.')) continue;
        const fs::path path = folder / name;
        const std::string shown = shown_path(path, base);
        const Kind kind = kind_of(path);
        if (kind == Kind::Unknown) {
            skipped.push_back(shown);
        } else if (kind == Kind::Folder) {
            // A folder met at depth 7 is entered as depth 8; one met at depth 8 is only listed.
            // The limit also ends a walk caught in a loop of symbolic links.
            if (depth >= deepest_walked) {
                skipped.push_back(shown);
            } else if (auto scanned = scan_drop_folder(path, base, depth + 1, found, skipped); !scanned) {
                // One unreadable sub-folder ends the whole walk, and plan_drop then answers the
                // error instead of a partial plan.
                return scanned;
            }
        } else if (is_document(path)) {
            found.push_back(path);
        } else {
            skipped.push_back(shown);
        }
    }
    return {};
}

std::expected<DropPlan, std::string> plan_drop(const std::vector<std::string>& paths) {
    DropPlan plan;
    for (const auto& dropped : paths) {
        const fs::path path = without_trailing_separators(platform::path_from_text(dropped));
        const fs::path file_name = path.filename();
        // A root or ".." has no usable name, so the text as dropped stands in for it.
        const std::string label =
            file_name.empty() || file_name == ".." ? dropped : platform::path_to_text(file_name);

        const Kind kind = kind_of(path);
        if (kind == Kind::Unknown) {
            plan.skipped.push_back(label);
        } else if (kind == Kind::Folder) {
            // Taking the parent as base keeps the dropped folder's own name at the front of the
            // skipped paths.
            const fs::path base = path.has_relative_path() ? path.parent_path() : path;
            std::vector<fs::path> found;
            if (auto scanned = scan_drop_folder(path, base, 0, found, plan.skipped); !scanned)
                return std::unexpected(scanned.error().message());
            // This line comes on top of those for the folder's contents: a "docs" holding just
            // a.txt gives "docs/a.txt" and "docs (no .tns files)".
            if (found.empty()) plan.skipped.push_back(fmt::format("{} (no .tns files)", label));
            // Every document goes to the one folder named by the label, however deep it was found:
            // docs/x/b.tns is planned for "docs", not "docs/x".
            for (const auto& document : found) plan.uploads.push_back({platform::path_to_text(document), label});
        } else if (is_document(path)) {
            plan.uploads.push_back({dropped, std::nullopt});
        } else {
            plan.skipped.push_back(label);
        }
    }
    return plan;
}

}  // namespace tessarel::device
