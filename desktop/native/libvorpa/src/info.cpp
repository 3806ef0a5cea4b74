/*
 * Translates the raw device information into an Info value and writes it as JSON. Hardware type,
 * run level and battery share one scheme: a table pairs each known code with its kind and name,
 * and small templates search it in both directions. Codes without a row are kept as Unknown
 * together with their low byte. The JSON overloads build on each other, so the one for Info relies
 * on those for its parts.
 */
#include "vorpa/info.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "c_field_text.hpp"

namespace vorpa {
namespace {

// One row of a code table. The names are string literals, so the views handed out by name() stay
// valid for the whole run.
template <class Kind>
struct Code {
    Kind kind;
    std::uint8_t code;
    std::string_view name;
};

// The row count is part of the type, so a new kind needs both a row and a higher count; without a
// row it is read as Unknown.
constexpr std::array<Code<HardwareType::Kind>, 4> hardware_codes{{
    {HardwareType::Kind::Cas, 0x0E, "Cas"},
    {HardwareType::Kind::NonCas, 0x1E, "NonCas"},
    {HardwareType::Kind::CasCx, 0x0F, "CasCx"},
    {HardwareType::Kind::NonCasCx, 0x1F, "NonCasCx"},
}};

constexpr std::array<Code<RunLevel::Kind>, 2> run_level_codes{{
    {RunLevel::Kind::Recovery, 1, "Recovery"},
    {RunLevel::Kind::Os, 2, "Os"},
}};

constexpr std::array<Code<Battery::Kind>, 3> battery_codes{{
    {Battery::Kind::Powered, 0x00, "Powered"},
    {Battery::Kind::Low, 0xF1, "Low"},
    {Battery::Kind::Ok, 0x7F, "Ok"},
}};

// A code in the table is its variant; any other is Unknown with its low 8 bits.
template <class Coded, std::size_t N>
Coded from_table(const std::array<Code<typename Coded::Kind>, N>& table, std::uint32_t code) {
    // Compares all 32 bits, not just the low byte: 0x10E doesn't match Cas (0x0E) but becomes
    // Unknown with 0x0E.
    for (const auto& row : table)
        if (row.code == code) return Coded{row.kind, row.code};
    return Coded{Coded::Kind::Unknown, static_cast<std::uint8_t>(code & 0xFF)};
}

// Searches by kind, not by code. Unknown has no row in the tables and so falls through to the
// final return.
template <class Coded, std::size_t N>
std::string_view name_in_table(const std::array<Code<typename Coded::Kind>, N>& table, const Coded& value) {
    for (const auto& row : table)
        if (row.kind == value.kind) return row.name;
    return "Unknown";
}

// The result has two shapes that readers must accept: a known value is a plain string such as
// "Cas", while an unknown 0x2A becomes the object {"Unknown": 42}.
template <class Coded>
void coded_to_json(nlohmann::json& json, const Coded& value) {
    if (value.kind == Coded::Kind::Unknown)
        json = nlohmann::json{{"Unknown", value.code}};
    else
        json = value.name();
}

// The raw minor number holds two decimal digits, split here into minor and patch: 45 becomes minor
// 4 and patch 5.
Version version_from_raw(const vorpa_version& raw) {
    return Version{raw.major, static_cast<std::uint8_t>(raw.minor / 10), static_cast<std::uint8_t>(raw.minor % 10),
                   raw.build};
}

}  // namespace

HardwareType HardwareType::from_code(std::uint32_t code) { return from_table<HardwareType>(hardware_codes, code); }
std::string_view HardwareType::name() const { return name_in_table(hardware_codes, *this); }

RunLevel RunLevel::from_code(std::uint32_t code) { return from_table<RunLevel>(run_level_codes, code); }
std::string_view RunLevel::name() const { return name_in_table(run_level_codes, *this); }

Battery Battery::from_code(std::uint32_t code) { return from_table<Battery>(battery_codes, code); }
std::string_view Battery::name() const { return name_in_table(battery_codes, *this); }

// Copies the numbers, decodes the three codes through their tables and turns the fixed-size text
// fields into strings of their own, so the result doesn't depend on `raw` afterwards. Designated
// initializers must keep the order in which Info declares its members.
Info device_info_from_raw(const vorpa_devinfo& raw) {
    return Info{
        .free_storage = raw.free_storage,
        .total_storage = raw.total_storage,
        .free_ram = raw.free_ram,
        .total_ram = raw.total_ram,
        .version = version_from_raw(raw.version),
        .boot1_version = version_from_raw(raw.boot1_version),
        .boot2_version = version_from_raw(raw.boot2_version),
        .hw_type = HardwareType::from_code(raw.hw_type),
        .clock_speed = raw.clock_speed,
        .lcd = Lcd{raw.lcd.width, raw.lcd.height, raw.lcd.bpp, raw.lcd.sample_mode},
        .os_extension = c_field_text(raw.os_extension),
        .file_extension = c_field_text(raw.file_extension),
        .name = c_field_text(raw.name),
        .id = c_field_text(raw.id),
        .run_level = RunLevel::from_code(raw.run_level),
        .battery = Battery::from_code(raw.battery),
        .is_charging = raw.is_charging != 0,
    };
}

// The library finds these overloads through the namespace of their argument, so they have to stay
// in vorpa. `patch` has no raw field of its own; it is the last digit of the raw minor number.
void to_json(nlohmann::json& json, const Version& version) {
    json = {{"major", version.major}, {"minor", version.minor}, {"patch", version.patch}, {"build", version.build}};
}

void to_json(nlohmann::json& json, const Lcd& lcd) {
    json = {{"width", lcd.width}, {"height", lcd.height}, {"bpp", lcd.bpp}, {"sample_mode", lcd.sample_mode}};
}

void to_json(nlohmann::json& json, const HardwareType& type) { coded_to_json(json, type); }
void to_json(nlohmann::json& json, const RunLevel& level) { coded_to_json(json, level); }
void to_json(nlohmann::json& json, const Battery& battery) { coded_to_json(json, battery); }

// The nested versions, the lcd and the three coded values are converted by the overloads above.
// The keys are what readers of the JSON depend on, whatever the members are called.
void to_json(nlohmann::json& json, const Info& info) {
    json = {
        {"free_storage", info.free_storage},
        {"total_storage", info.total_storage},
        {"free_ram", info.free_ram},
        {"total_ram", info.total_ram},
        {"version", info.version},
        {"boot1_version", info.boot1_version},
        {"boot2_version", info.boot2_version},
        {"hw_type", info.hw_type},
        {"clock_speed", info.clock_speed},
        {"lcd", info.lcd},
        {"os_extension", info.os_extension},
        {"file_extension", info.file_extension},
        {"name", info.name},
        {"id", info.id},
        {"run_level", info.run_level},
        {"battery", info.battery},
        {"is_charging", info.is_charging},
    };
}

}  // namespace vorpa
