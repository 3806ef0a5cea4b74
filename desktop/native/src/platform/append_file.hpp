#pragma once
// A file held open for appending while other processes may read, write, rename
// or delete it (the driver script appends to the log meanwhile), and unbuffered
// writes to the standard streams.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessarel::platform {

class AppendFile {
public:
    // Creates the file when missing, never truncates it; none when it can't be opened.
    static std::optional<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Hands the bytes to the system at the current end of file; failures are dropped.
    void append(std::string_view bytes) noexcept;

private:
#ifdef _WIN32
    using Native = void*;
#else
    using Native = int;
#endif
    explicit AppendFile(Native native) : native_(native) {}
    void close() noexcept;

    Native native_;
};

// Straight to the stream's descriptor, no buffering; a missing stream or a failed
// write is ignored.
void write_to_standard_error(std::string_view bytes) noexcept;

// The bytes unchanged, also on Windows, whose C streams would turn LF into CR LF.
void write_to_standard_output(std::string_view bytes) noexcept;

}  // namespace tessarel::platform
