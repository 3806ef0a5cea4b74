/*
 * Turns a JSON value into a DownloadVar, or into a text saying what is wrong with it. An object is
 * read by key and an array by position; each shape is checked first, then both share one field
 * reader, which stops at the first bad field.
 */
#include "bridge/download_var.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>

namespace tessarel::bridge {

namespace {

// The reader asks by index, so this order must match its calls: index 2 has to stay `typ`.
constexpr std::array<const char*, 5> fields{"folder", "name", "typ", "archived", "size"};

// Reads the five fields, the i-th out of `field(i)`, which is never null.
template <class FieldAt>
std::expected<DownloadVar, std::string> read_fields(FieldAt field) {
    auto folder = ArgType<std::string>::read(field(0));
    if (!folder) return std::unexpected(folder.error());
    auto name = ArgType<std::string>::read(field(1));
    if (!name) return std::unexpected(name.error());
    auto typ = ArgType<std::uint8_t>::read(field(2));
    if (!typ) return std::unexpected(typ.error());
    auto archived = ArgType<bool>::read(field(3));
    if (!archived) return std::unexpected(archived.error());
    auto size = read_unsigned(field(4), std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!size) return std::unexpected(size.error());
    return DownloadVar{std::move(*folder), std::move(*name), *typ, *archived, static_cast<std::uint32_t>(*size)};
}

}  // namespace

std::expected<DownloadVar, std::string> ArgType<DownloadVar>::read(const nlohmann::json& value) {
    if (value.is_object()) {
        // Checked up front because `at` throws on an absent key; of several missing keys the first
        // in list order is named.
        for (const char* field : fields)
            if (!value.contains(field)) return std::unexpected(fmt::format("missing field `{}`", field));
        return read_fields([&](std::size_t i) -> const nlohmann::json& { return value.at(fields[i]); });
    }
    if (value.is_array()) {
        // Exactly five elements pass: four and six are both refused.
        if (value.size() < fields.size())
            return std::unexpected(invalid_length(value.size(), "struct DownloadVar with 5 elements"));
        if (value.size() > fields.size())
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return read_fields([&](std::size_t i) -> const nlohmann::json& { return value.at(i); });
    }
    return std::unexpected(invalid_type(value, "struct DownloadVar"));
}

}  // namespace tessarel::bridge
