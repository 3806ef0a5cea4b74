#pragma once
// Files in a folder that belongs to this user alone: the folder is never reached
// through a symbolic link in its last step, and files in it are created only
// new, never through a symbolic link, readable by the owner only.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace tessarel::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const { return fd_; }
    // Closes now; the result says whether the last writes reached the file.
    std::expected<void, std::string> close();

private:
    int fd_ = -1;
};

class OutputFile {
public:
    explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}

    std::expected<void, std::string> write_all(std::span<const std::byte> bytes);
    std::expected<void, std::string> close() { return fd_.close(); }

private:
    UniqueFd fd_;
};

class PrivateFolder {
public:
    // Opens `path`, creating it with mode 0700 (and missing parents) when absent.
    // Refuses a symbolic link and a folder that another user owns.
    static std::expected<PrivateFolder, std::string> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // Creates `name` only if nothing of that name exists yet, mode 0600. The error
    // stays a code so that a caller can tell "exists" from the rest.
    std::expected<OutputFile, std::error_code> create_new_file(const std::string& name) const;
    // Renames `from` to `to`, replacing whatever `to` was (a link is replaced, not followed).
    std::expected<void, std::string> replace(const std::string& from, const std::string& to) const;
    // Removes `name`; a failure is ignored.
    void remove(const std::string& name) const noexcept;

private:
    PrivateFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
};

// The system's text for an error number, as the user sees a failed file operation.
std::string io_error_text(int error_number);

}  // namespace tessarel::platform
