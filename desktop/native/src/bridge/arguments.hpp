#pragma once
// Reading a command's arguments out of the page's JSON object, one key at a
// time, each by its type.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessarel::bridge {

// `download_file`'s `path`: the calculator file and its size in bytes.
struct FilePair {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const FilePair&) const = default;
};

// How a JSON value fails a type, in the words the page gets.
std::string describe_json(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// An integer from 0 to `max`.
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view expected);

// ArgType<T>::read(json) -> std::expected<T, reason>: one per argument type.
template <class T>
struct ArgType;

template <>
struct ArgType<std::uint8_t> {
    static std::expected<std::uint8_t, std::string> read(const nlohmann::json& value);
};

template <>
struct ArgType<std::string> {
    static std::expected<std::string, std::string> read(const nlohmann::json& value);
};

template <>
struct ArgType<bool> {
    static std::expected<bool, std::string> read(const nlohmann::json& value);
};

template <>
struct ArgType<FilePair> {
    static std::expected<FilePair, std::string> read(const nlohmann::json& value);
};

template <class Element>
struct ArgType<std::vector<Element>> {
    static std::expected<std::vector<Element>, std::string> read(const nlohmann::json& value) {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<Element> elements;
        elements.reserve(value.size());
        for (const auto& element : value) {
            auto read = ArgType<Element>::read(element);
            if (!read) return std::unexpected(std::move(read.error()));
            elements.push_back(std::move(*read));
        }
        return elements;
    }
};

// "invalid args for command `{}`: {}"
std::string invalid_args_text(std::string_view command, std::string_view reason);
// "command {} missing required key {}"
std::string missing_key_reason(std::string_view command, std::string_view key);

// Reads `key` of `args` as a T; the error is the whole rejection text.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    if (args.is_object()) {
        if (auto found = args.find(key); found != args.end()) {
            auto value = ArgType<T>::read(*found);
            if (!value) return std::unexpected(invalid_args_text(command, value.error()));
            return value;
        }
    }
    return std::unexpected(invalid_args_text(command, missing_key_reason(command, key)));
}

}  // namespace tessarel::bridge
