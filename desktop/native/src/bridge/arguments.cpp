/*
 * Turns single JSON values into typed C++ values, or into a sentence saying why they do not fit.
 * Each ArgType reader checks the JSON type first and returns the reason as the error of a
 * std::expected instead of throwing. The integer readers share read_unsigned, and the pair reader
 * builds on the string reader. read_arg in the header picks the reader and wraps its reason with
 * invalid_args_text.
 */
#include "bridge/arguments.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessarel::bridge {

std::string describe_json(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Type::number_integer:
        case Type::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Type::number_float: return fmt::format("floating point `{}`", value.dump());
        // dump adds the quotes and escapes. The replace handler matters: by default dump throws on
        // invalid UTF-8, and the error text itself would then fail.
        case Type::string: return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary:
        case Type::discarded: break;
    }
    return "unsupported value";
}

// For a value of the wrong kind: 5 where text is wanted gives "invalid type: integer `5`, expected
// a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

// For a value of the right kind but outside the range, such as 300 for a u8.
std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view expected) {
    // A parsed non-negative number is unsigned, one built in code may be signed.
    bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    // True for signed and unsigned integers alike. A float such as 1.0 is refused here as a wrong
    // type, even though it is whole.
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, expected));
    // The sign must be tested first: -1 read as unsigned wraps to 18446744073709551615, which
    // would pass when `max` is the largest u64.
    if (!non_negative || value.get<std::uint64_t>() > max) return std::unexpected(invalid_value(value, expected));
    return value.get<std::uint64_t>();
}

std::expected<std::uint8_t, std::string> ArgType<std::uint8_t>::read(const nlohmann::json& value) {
    auto number = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!number) return std::unexpected(number.error());
    // The cast loses nothing, since read_unsigned has limited the number to 255.
    return static_cast<std::uint8_t>(*number);
}

std::expected<std::string, std::string> ArgType<std::string>::read(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Takes true and false only; 0, 1 or "true" are wrong types.
std::expected<bool, std::string> ArgType<bool>::read(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<FilePair, std::string> ArgType<FilePair>::read(const nlohmann::json& value) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
    // Checked before the elements are indexed. An array of three gives "invalid length 3, expected
    // a tuple of size 2".
    if (value.size() != 2) return std::unexpected(invalid_length(value.size(), expected));
    // The path is read first, so if both parts are wrong, the path's reason is the one reported.
    auto path = ArgType<std::string>::read(value[0]);
    if (!path) return std::unexpected(path.error());
    auto size = read_unsigned(value[1], std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!size) return std::unexpected(size.error());
    return FilePair{std::move(*path), *size};
}

std::string invalid_args_text(std::string_view command, std::string_view reason) {
    return fmt::format("invalid args for command `{}`: {}", command, reason);
}

// Only the reason; read_arg passes it through invalid_args_text, so the command's name appears
// twice in the final text.
std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace tessarel::bridge
