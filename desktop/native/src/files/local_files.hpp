#pragma once
// Files on the computer's side of a transfer: sources read whole, and files
// replaced so that a failure never leaves a partial file or harms an existing one.
// Errors are the system's error codes; callers word them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

namespace tessarel::files {

class SourceFile {
public:
    static std::expected<SourceFile, std::error_code> open(const std::filesystem::path& path);
    std::expected<std::vector<std::uint8_t>, std::error_code> read_all();

private:
    explicit SourceFile(std::ifstream in) : in_(std::move(in)) {}
    std::ifstream in_;
};

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path);

// A new temporary file beside the target; the target is replaced only by
// `commit`, and the temporary file is removed unless committed.
class ReplacementFile {
public:
    static std::expected<ReplacementFile, std::error_code> create(const std::filesystem::path& target);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile();

    std::expected<void, std::error_code> commit(std::span<const std::uint8_t> bytes);

private:
    ReplacementFile(std::filesystem::path target, std::filesystem::path temporary, std::ofstream out)
        : target_(std::move(target)), temporary_(std::move(temporary)), out_(std::move(out)) {}

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once committed or moved from
    std::ofstream out_;
};

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace tessarel::files
