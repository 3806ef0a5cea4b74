#pragma once
// The TI-Nspire device information.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vorpa/vorpa.h"

namespace vorpa {

struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint16_t build = 0;
    bool operator==(const Version&) const = default;
};

struct Lcd {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t bpp = 0;
    std::uint8_t sample_mode = 0;
    bool operator==(const Lcd&) const = default;
};

// The three coded enumerations: each a named variant with the calculator's
// code, or Unknown carrying any other code (its low 8 bits).
struct HardwareType {
    enum class Kind { Cas, NonCas, CasCx, NonCasCx, Unknown };
    Kind kind = Kind::Unknown;
    std::uint8_t code = 0;

    static HardwareType from_code(std::uint32_t code);
    std::string_view name() const;
    bool operator==(const HardwareType&) const = default;
};

struct RunLevel {
    enum class Kind { Recovery, Os, Unknown };
    Kind kind = Kind::Unknown;
    std::uint8_t code = 0;

    static RunLevel from_code(std::uint32_t code);
    std::string_view name() const;
    bool operator==(const RunLevel&) const = default;
};

struct Battery {
    enum class Kind { Powered, Low, Ok, Unknown };
    Kind kind = Kind::Unknown;
    std::uint8_t code = 0;

    static Battery from_code(std::uint32_t code);
    std::string_view name() const;
    bool operator==(const Battery&) const = default;
};

struct Info {
    std::uint64_t free_storage = 0;
    std::uint64_t total_storage = 0;
    std::uint64_t free_ram = 0;
    std::uint64_t total_ram = 0;
    Version version;
    Version boot1_version;
    Version boot2_version;
    HardwareType hw_type;
    std::uint8_t clock_speed = 0;
    Lcd lcd;
    std::string os_extension;
    std::string file_extension;
    std::string name;
    std::string id;
    RunLevel run_level;
    Battery battery;
    bool is_charging = false;
    bool operator==(const Info&) const = default;
};

Info device_info_from_raw(const vorpa_devinfo& raw);

// Texts as strings, versions and the screen as objects, a named variant as
// its name and Unknown as {"Unknown": code}; keys sorted.
void to_json(nlohmann::json& json, const Version& version);
void to_json(nlohmann::json& json, const Lcd& lcd);
void to_json(nlohmann::json& json, const HardwareType& type);
void to_json(nlohmann::json& json, const RunLevel& level);
void to_json(nlohmann::json& json, const Battery& battery);
void to_json(nlohmann::json& json, const Info& info);

}  // namespace vorpa
