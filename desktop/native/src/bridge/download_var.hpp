#pragma once
// One TI-89 variable to download, as the page names it in `ti89_download`.

#include <cstdint>
#include <string>

#include "bridge/arguments.hpp"

namespace tessarel::bridge {

struct DownloadVar {
    std::string folder;
    std::string name;
    std::uint8_t typ = 0;
    bool archived = false;
    std::uint32_t size = 0;
    bool operator==(const DownloadVar&) const = default;
};

// Either {folder, name, typ, archived, size} (other keys ignored) or an array of
// those five values in that order.
template <>
struct ArgType<DownloadVar> {
    static std::expected<DownloadVar, std::string> read(const nlohmann::json& value);
};

}  // namespace tessarel::bridge
