#pragma once
// The newest TI-Nspire OS image offered for each model family.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarel::osupdate {

struct OsImage {
    std::string_view key;  // the calculator's `os_extension`, leading point included
    std::string_view model;
    std::string_view file;
    std::string_view download_address;
    std::string_view page_address;
    std::uint16_t major, minor, patch, build;
};

// In search order.
std::span<const OsImage> os_images();

// The first row whose key equals `extension` with A-Z compared regardless of case.
const OsImage* find_os_image(std::string_view extension);

struct OsTarget {
    std::string model;
    std::uint16_t major = 0, minor = 0, patch = 0, build = 0;
    std::string file;
    std::string page;
    bool force = false;
};

void to_json(nlohmann::json& json, const OsTarget& target);

// `force` follows TESSAREL_FORCE_OS_UPDATE as it is at this call: present, even empty, is true.
std::optional<OsTarget> os_target(std::string_view extension);

}  // namespace tessarel::osupdate
