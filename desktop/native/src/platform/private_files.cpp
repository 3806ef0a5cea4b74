/*
 * Keeps a folder open by descriptor and creates, renames and deletes files relative to it, so a
 * later change to the path cannot redirect that work. PrivateFolder::open makes and checks the
 * folder, and create_new_file then hands out an OutputFile that owns its descriptor through
 * UniqueFd. The destructor of UniqueFd drops errors, so a caller who needs to know the outcome
 * must call close first.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace tessarel::platform {

std::string io_error_text(int error_number) { return std::generic_category().message(error_number); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

std::expected<void, std::string> UniqueFd::close() {
    // A negative value means nothing is held, so closing twice succeeds.
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close reports an error, so no retry.
    int result = ::close(std::exchange(fd_, -1));
    // Some file systems report a failed write only at close, so the error is passed on.
    if (result != 0 && errno != EINTR) return std::unexpected(io_error_text(errno));
    return {};
}

std::expected<void, std::string> OutputFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_text(errno));
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<PrivateFolder, std::string> PrivateFolder::open(const std::filesystem::path& path) {
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(error.message());
    }
    // An entry that already exists passes here, and the checks below decide whether it is usable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error_text(errno));

    // O_DIRECTORY refuses anything but a folder, and O_NOFOLLOW refuses a link as the last step of
    // the path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(io_error_text(errno));
    // The owner is read through the open descriptor, so it belongs to the very folder used later,
    // whatever happens to the path.
    if (status.st_uid != ::geteuid())
        return std::unexpected(fmt::format("The folder {} belongs to another user", path.string()));
    return PrivateFolder(std::move(fd), path);
}

std::expected<OutputFile, std::error_code> PrivateFolder::create_new_file(const std::string& name) const {
    // O_EXCL never follows a link in the last step; O_NOFOLLOW says so twice.
    int fd = ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The code is kept instead of a text so that the caller can tell a taken name from other
    // errors.
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return OutputFile(UniqueFd(fd));
}

std::expected<void, std::string> PrivateFolder::replace(const std::string& from, const std::string& to) const {
    // The rename is atomic: whoever opens the final name gets either the old file or the complete
    // new one.
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) return std::unexpected(io_error_text(errno));
    return {};
}

void PrivateFolder::remove(const std::string& name) const noexcept { (void)::unlinkat(fd_.get(), name.c_str(), 0); }

}  // namespace tessarel::platform
