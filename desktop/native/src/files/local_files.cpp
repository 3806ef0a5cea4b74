/*
 * Reads files whole and replaces files by way of a temporary sibling. `create` opens the sibling,
 * `commit` fills it, closes it and renames it over the target, and the destructor removes it if
 * that did not happen. The stream calls carry no reason for a failure, so errno is cleared before
 * them and read afterwards.
 */
#include "files/local_files.hpp"

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tessarel::files {

namespace fs = std::filesystem;

namespace {

// The streams fail through the system's open, read and write calls, which
// leave their reason in errno; a failure that left none (a short write) is an
// I/O error.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

}  // namespace

std::expected<SourceFile, std::error_code> SourceFile::open(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(last_error());
    return SourceFile(std::move(in));
}

std::expected<std::vector<std::uint8_t>, std::error_code> SourceFile::read_all() {
    errno = 0;
    std::vector<std::uint8_t> bytes;
    char chunk[64 * 1024];
    // The last, short read fails but still delivers bytes, which gcount counts: 100,000 bytes
    // arrive as 65,536 and then 34,464.
    while (in_.read(chunk, sizeof chunk) || in_.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in_.gcount());
        if (in_.eof()) break;
    }
    // Reaching the end sets the fail bit too, so that bit counts as an error only without
    // end-of-file.
    if (in_.bad() || (in_.fail() && !in_.eof())) return std::unexpected(last_error());
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path) {
    auto file = SourceFile::open(path);
    if (!file) return std::unexpected(file.error());
    return file->read_all();
}

std::expected<ReplacementFile, std::error_code> ReplacementFile::create(const fs::path& target) {
    std::random_device random;
    // Exclusive creation: never an existing file, never through a link.
    for (int attempt = 0;; ++attempt) {
        // A sibling shares the target's folder, so the final rename need not cross file systems.
        fs::path temporary = target;
        temporary += fmt::format(".{:08x}.part", random());
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::out | std::ios::noreplace);
        if (out) return ReplacementFile(target, std::move(temporary), std::move(out));
        // Only a name clash earns another random name, up to ten attempts in all.
        if (errno != EEXIST || attempt == 9) return std::unexpected(last_error());
    }
}

// Emptying the other's path hands over the duty to remove the file; otherwise both destructors
// would try.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})), out_(std::move(other.out_)) {}

ReplacementFile::~ReplacementFile() {
    if (temporary_.empty()) return;
    // Closed first, since Windows normally refuses to delete an open file.
    out_.close();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

std::expected<void, std::error_code> ReplacementFile::commit(std::span<const std::uint8_t> bytes) {
    errno = 0;
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows up before the target is touched.
    out_.close();
    if (!out_) return std::unexpected(last_error());
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) return std::unexpected(error);
    // The name is gone after the rename; clearing it tells the destructor there is nothing to
    // remove.
    temporary_.clear();
    return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    auto file = ReplacementFile::create(target);
    if (!file) return std::unexpected(file.error());
    return file->commit(bytes);
}

}  // namespace tessarel::files
