#pragma once
// Local files of a command-line run: sources read whole, and download targets
// that appear only once complete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tessarel::cli {

// Errors are the system's text for the failure ("No such file or directory").
class SourceFile {
public:
    static std::expected<SourceFile, std::string> open(const std::filesystem::path& path);
    std::expected<std::vector<std::uint8_t>, std::string> read_all();

private:
    explicit SourceFile(std::ifstream in) : in_(std::move(in)) {}
    std::ifstream in_;
};

// A new temporary file beside the target; the target is replaced only by
// `commit`, and the temporary file is removed unless committed.
class DownloadTarget {
public:
    static std::expected<DownloadTarget, std::string> create(const std::filesystem::path& target);
    DownloadTarget(DownloadTarget&& other) noexcept;
    DownloadTarget& operator=(DownloadTarget&&) = delete;
    ~DownloadTarget();

    std::expected<void, std::string> commit(std::span<const std::uint8_t> bytes);

private:
    DownloadTarget(std::filesystem::path target, std::filesystem::path temporary, std::ofstream out)
        : target_(std::move(target)), temporary_(std::move(temporary)), out_(std::move(out)) {}

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once committed or moved from
    std::ofstream out_;
};

}  // namespace tessarel::cli
