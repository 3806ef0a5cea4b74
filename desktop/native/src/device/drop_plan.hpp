#pragma once
// Which of the files and folders dropped onto the window can be uploaded to a
// TI-Nspire: its documents (".tns"), found by walking dropped folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarel::device {

struct UploadPlanEntry {
    std::string src;
    // None: into the calculator folder shown; else into the sub-folder of this name.
    std::optional<std::string> folder;

    bool operator==(const UploadPlanEntry&) const = default;
};

struct DropPlan {
    std::vector<UploadPlanEntry> uploads;
    std::vector<std::string> skipped;  // one line per thing left out, in the order met
};

void to_json(nlohmann::json& json, const UploadPlanEntry& entry);
void to_json(nlohmann::json& json, const DropPlan& plan);

// Fails with the system's text when a dropped folder, or one below it, can't be read.
std::expected<DropPlan, std::string> plan_drop(const std::vector<std::string>& paths);

// Appends the documents under `folder` to `found` and what else it meets to
// `skipped`, as paths relative to `base`. The dropped folder is depth 0;
// folders below depth 8 are listed as skipped, not entered.
std::expected<void, std::error_code> scan_drop_folder(const std::filesystem::path& folder,
                                                      const std::filesystem::path& base, int depth,
                                                      std::vector<std::filesystem::path>& found,
                                                      std::vector<std::string>& skipped);

}  // namespace tessarel::device
