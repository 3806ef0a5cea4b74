#pragma once
// What a test's code under test wrote: the log's messages, and the bytes that
// went to standard output or standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace tessarel::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The messages of the log lines written since the capture began. The first
// capture of a process points the log folder at a temporary folder, so it
// must come before the process's first log line.
class LogCapture {
public:
    LogCapture() : start_(read_whole_file(file()).size()) {}

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        std::istringstream lines(read_whole_file(file()).substr(start_));
        for (std::string line; std::getline(lines, line);)
            result.push_back(stamped(line) ? line.substr(kStampSize) : "unstamped: " + line);
        return result;
    }

    // Waits until the messages satisfy `done`; the last messages seen either way.
    std::vector<std::string> wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                        std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto seen = messages();
        while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = messages();
        }
        return seen;
    }

private:
    // "2026-01-31 12:00:00.000Z "
    static constexpr std::size_t kStampSize = 25;
    static bool stamped(const std::string& line) {
        static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddZ ";
        if (line.size() < kStampSize) return false;
        for (std::size_t i = 0; i < kStampSize; ++i)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
        return true;
    }

    static const std::filesystem::path& file() {
        static TempFolder folder;
        static const std::filesystem::path path = [] {
            ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
            return folder.path() / "Tessarel" / "tessarel.log";
        }();
        return path;
    }

    std::size_t start_;
};

// Sends one of the process's standard streams into a file while it lives.
class StreamCapture {
public:
    explicit StreamCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
        int sink = ::open((folder_.path() / "stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(sink, fd_);
        ::close(sink);
    }
    ~StreamCapture() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return read_whole_file(folder_.path() / "stream"); }

private:
    TempFolder folder_;
    int fd_;
    int saved_;
};

}  // namespace tessarel::testing
