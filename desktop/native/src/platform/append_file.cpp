/*
 * Appends bytes to a file or a standard stream straight through system calls, with one
 * implementation for Windows and one for POSIX. Both share a write loop that carries on after a
 * partial write and gives up silently on an error. AppendFile owns its native handle, and the
 * value closed marks an object that holds none. The move operations and the destructor at the end
 * serve both platforms through close.
 */
#include "platform/append_file.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tessarel::platform {

#ifdef _WIN32

namespace {
constexpr void* closed = INVALID_HANDLE_VALUE;

void write_handle(HANDLE handle, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD written = 0;
        // A count of zero also ends the loop, since a handle that accepts nothing would otherwise
        // keep it spinning.
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0)
            return;
        bytes.remove_prefix(written);
    }
}
}  // namespace

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // Asking for append access alone makes the system put each write at the current end, even
    // after another process has added text.
    HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return AppendFile(handle);
}

void AppendFile::append(std::string_view bytes) noexcept { write_handle(native_, bytes); }

void AppendFile::close() noexcept {
    if (native_ != closed) CloseHandle(native_);
    native_ = closed;
}

namespace {
void write_std_handle(DWORD which, std::string_view bytes) noexcept {
    HANDLE handle = GetStdHandle(which);
    // Null means the process has no such stream, as in a windowed program without a console.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    write_handle(handle, bytes);
}
}  // namespace

void write_to_standard_error(std::string_view bytes) noexcept { write_std_handle(STD_ERROR_HANDLE, bytes); }

void write_to_standard_output(std::string_view bytes) noexcept { write_std_handle(STD_OUTPUT_HANDLE, bytes); }

#else

namespace {
constexpr int closed = -1;

// One write(2) for the whole line; only a short write or a signal makes a second.
void write_fd(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // The signal came before any byte was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // If 3 of 10 bytes were written, the next round starts at the fourth byte with 7 left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}
}  // namespace

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // O_APPEND moves to the end as part of each write, so text added by another process is not
    // overwritten. The umask narrows mode 0666.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    return AppendFile(fd);
}

void AppendFile::append(std::string_view bytes) noexcept { write_fd(native_, bytes); }

void AppendFile::close() noexcept {
    if (native_ != closed) ::close(native_);
    // Resetting the handle makes a second close harmless, which the destructor relies on.
    native_ = closed;
}

void write_to_standard_error(std::string_view bytes) noexcept { write_fd(STDERR_FILENO, bytes); }

void write_to_standard_output(std::string_view bytes) noexcept { write_fd(STDOUT_FILENO, bytes); }

#endif

// The source gives up its handle, or both destructors would close the same one.
AppendFile::AppendFile(AppendFile&& other) noexcept : native_(std::exchange(other.native_, closed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this test, a self-move would close the very file it should keep.
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, closed);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

}  // namespace tessarel::platform
