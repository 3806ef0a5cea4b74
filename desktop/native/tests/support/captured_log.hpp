#pragma once
// The log lines a test causes. The process's log file is pointed into a
// temporary folder by the first capture, which must therefore exist before
// anything in the process logs.

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "temp_folder.hpp"

namespace tessarel::testing {

class CapturedLog {
public:
    CapturedLog() : first_(all_messages().size()) {}

    // The message parts of the lines written since this capture began.
    std::vector<std::string> messages() const {
        auto all = all_messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_, all.size())), all.end()};
    }

    // Waits until `count` lines since the capture began match the regular
    // expression `pattern` whole.
    bool wait_for(const std::string& pattern, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const std::regex wanted(pattern);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t found = 0;
            for (const auto& message : messages()) found += std::regex_match(message, wanted);
            if (found >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    static const std::filesystem::path& file() {
        static TempFolder folder;
        static const std::filesystem::path path = [] {
            ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
            return *log::log_file_path();
        }();
        return path;
    }

    // "2024-01-31 12:00:00.000Z ": digits where the shape has a 9.
    static bool starts_with_stamp(std::string_view line) {
        constexpr std::string_view shape = "9999-99-99 99:99:99.999Z ";
        if (line.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
        return true;
    }

    static std::vector<std::string> all_messages() {
        std::ifstream in(file());
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            if (starts_with_stamp(line)) result.push_back(line.substr(25));
        return result;
    }

    std::size_t first_;
};

}  // namespace tessarel::testing
