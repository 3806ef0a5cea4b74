/*
 * Checks the log: how times are formatted, which folder the file goes to, and what ends up in the
 * file and on standard error. Tests that log first set the folder variables, then call log_line in
 * a child process with its standard error redirected, and read the results back in the parent once
 * the child has ended. messages() strips the varying timestamps so that lines can be compared by
 * their text. The fixture saves the environment variables it changes and puts them back, since
 * later tests in the same process share them.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/file_contents.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::log {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::read_file;
using testing::run_in_child;
using testing::write_file;

// "2024-02-29 23:59:59.999Z ": a digit wherever the pattern has 0.
bool starts_with_timestamp(std::string_view line) {
    // 25 characters with the closing space, the length that messages() cuts off.
    constexpr std::string_view pattern = "0000-00-00 00:00:00.000Z ";
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A 0 in the pattern demands a digit and any other character must match itself; the ranges
        // of month or hour aren't checked.
        if (pattern[i] == '0' ? !digit : line[i] != pattern[i]) return false;
    }
    return true;
}

// The message parts of a file's lines; a line without a timestamp stays whole.
std::vector<std::string> messages(const std::string& contents) {
    std::vector<std::string> result;
    std::istringstream lines(contents);
    // A message with a line break gives one stamped line and then bare ones: "two\nlines" comes
    // back as "two" and "unstamped: lines".
    for (std::string line; std::getline(lines, line);)
        result.push_back(starts_with_timestamp(line) ? line.substr(25) : "unstamped: " + line);
    return result;
}

struct TimestampCase {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    const char* expected;
};

TEST(LogTimestamp, FormatsUtcCalendarTimes) {
    // Pairs one second apart straddle the ends of February: 1709251199 is the last second of 29
    // February 2024, 1709251200 the first of March. The year 10000 gets five digits, so the text
    // can outgrow the usual width.
    const TimestampCase cases[] = {
        {0, 0, "1970-01-01 00:00:00.000Z"},
        {946684799, 999999999, "1999-12-31 23:59:59.999Z"},
        {951825600, 0, "2000-02-29 12:00:00.000Z"},
        {951825600, 999999000, "2000-02-29 12:00:00.999Z"},  // truncated, not rounded
        {1709251199, 999000000, "2024-02-29 23:59:59.999Z"},
        {1709251200, 1000000, "2024-03-01 00:00:00.001Z"},
        {4107542399, 0, "2100-02-28 23:59:59.000Z"},  // 2100 is no leap year
        {4107542400, 0, "2100-03-01 00:00:00.000Z"},
        {253402300800, 0, "10000-01-01 00:00:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_timestamp(c.seconds, c.nanoseconds), c.expected) << c.seconds << "." << c.nanoseconds;
}

// The variables that name the log folder, restored after each test.
class LogEnvironment : public ::testing::Test {
protected:
    static constexpr const char* names[] = {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};

    LogEnvironment() {
        // getenv gives null for an unset variable, which is left out of saved_; an empty value is
        // stored, so both states come back exactly.
        for (const char* name : names)
            if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    ~LogEnvironment() override {
        for (const char* name : names) {
            if (auto it = saved_.find(name); it != saved_.end())
                ::setenv(name, it->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

    // Null leaves the variable unset.
    static void set_folder_variables(const char* local_app_data, const char* xdg_state_home, const char* home) {
        const char* values[] = {local_app_data, xdg_state_home, home};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr)
                ::setenv(names[i], values[i], 1);
            else
                ::unsetenv(names[i]);
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

struct PathCase {
    const char* local_app_data;
    const char* xdg_state_home;
    const char* home;
    std::optional<fs::path> expected;
};

TEST_F(LogEnvironment, LogFilePathFollowsTheFirstFolderVariableSet) {
    // An empty LOCALAPPDATA still counts as set and gives a relative path. XDG_STATE_HOME is
    // passed over when it is empty or relative, and HOME then gets .local/state added. With none
    // of them there is no path.
    const PathCase cases[] = {
        {"/data/local", "/state", "/home/u", fs::path("/data/local/Tessarel/tessarel.log")},
        {"", "/state", "/home/u", fs::path("Tessarel/tessarel.log")},
        {nullptr, "/state", "/home/u", fs::path("/state/Tessarel/tessarel.log")},
        {nullptr, "relative/state", "/home/u", fs::path("/home/u/.local/state/Tessarel/tessarel.log")},
        {nullptr, "", "/home/u", fs::path("/home/u/.local/state/Tessarel/tessarel.log")},
        {nullptr, nullptr, "/home/u", fs::path("/home/u/.local/state/Tessarel/tessarel.log")},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        set_folder_variables(c.local_app_data, c.xdg_state_home, c.home);
        EXPECT_EQ(log_file_path(), c.expected)
            << (c.local_app_data ? c.local_app_data : "-") << " " << (c.xdg_state_home ? c.xdg_state_home : "-")
            << " " << (c.home ? c.home : "-");
    }
}

// Logs the messages in a child whose standard error goes to `stderr_file`.
int log_in_child(const std::vector<std::string>& lines, const fs::path& stderr_file) {
    // The redirection happens in the child, so the test's own standard error stays as it was. A
    // result of 10 means that it failed before a line was logged.
    return run_in_child([&] {
        // O_TRUNC lets a test reuse the same file for several cases without seeing older lines.
        int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 10;
        for (const auto& line : lines) log_line(line);
        return 0;
    });
}

TEST_F(LogEnvironment, LinesGoToStandardErrorAndToTheFile) {
    TempFolder temp;
    set_folder_variables(temp.path().c_str(), nullptr, nullptr);
    const fs::path err = temp.path() / "stderr";

    ASSERT_EQ(log_in_child({"first", "two\nlines", "ünïcode"}, err), 0);

    const std::string file = read_file(temp.path() / "Tessarel" / "tessarel.log");
    EXPECT_EQ(file, read_file(err));
    EXPECT_EQ(messages(file), (std::vector<std::string>{"first", "two", "unstamped: lines", "ünïcode"}));
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST_F(LogEnvironment, EmptyLocalAppDataLogsRelativeToTheWorkingFolder) {
    TempFolder temp;
    // Both other variables are set to show that the empty one still wins over them.
    set_folder_variables("", "/nowhere", "/nowhere");
    const fs::path err = temp.path() / "stderr";

    // The outer child changes its working folder and the inner one inherits it; the test process
    // stays where it was.
    ASSERT_EQ(run_in_child([&] { return ::chdir(temp.path().c_str()) == 0 && log_in_child({"here"}, err) == 0 ? 0 : 1; }), 0);

    EXPECT_EQ(messages(read_file(temp.path() / "Tessarel" / "tessarel.log")), std::vector<std::string>{"here"});
}

TEST_F(LogEnvironment, WithoutAFolderOnlyStandardErrorGetsTheLine) {
    TempFolder temp;
    const fs::path err = temp.path() / "stderr";
    const fs::path not_a_folder = temp.path() / "file";
    write_file(not_a_folder, "x");

    struct Case {
        const char* what;
        const char* local_app_data;
    };
    const Case cases[] = {{"nothing names a folder", nullptr}, {"the folder can't be created", not_a_folder.c_str()}};
    for (const auto& c : cases) {
        set_folder_variables(c.local_app_data, nullptr, nullptr);
        // An empty working folder would reveal a log written to a relative path by mistake.
        fs::path work = temp.path() / "work";
        fs::create_directory(work);
        ASSERT_EQ(run_in_child([&] { return ::chdir(work.c_str()) == 0 && log_in_child({"alone"}, err) == 0 ? 0 : 1; }),
                  0)
            << c.what;

        EXPECT_EQ(messages(read_file(err)), std::vector<std::string>{"alone"}) << c.what;
        EXPECT_TRUE(fs::is_empty(work)) << c.what;
        EXPECT_EQ(read_file(not_a_folder), "x") << c.what;
        fs::remove(work);
    }
}

TEST_F(LogEnvironment, LargeFileIsMovedAsideOnlyAboveTheLimit) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    // The limit itself is still allowed: 1,000,000 bytes stay, one byte more moves the file to
    // .old, over the previous one.
    for (const Case c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
        TempFolder temp;
        set_folder_variables(temp.path().c_str(), nullptr, nullptr);
        const fs::path folder = temp.path() / "Tessarel";
        fs::create_directory(folder);
        const std::string old_contents(c.size, 'o');
        write_file(folder / "tessarel.log", old_contents);
        write_file(folder / "tessarel.log.old", "previous generation");

        // In the first case "start" takes the file past the limit, yet "more" must follow it in
        // the same file: the size isn't checked again for that line.
        ASSERT_EQ(log_in_child({"start", "more"}, temp.path() / "stderr"), 0);

        const std::string log = read_file(folder / "tessarel.log");
        const std::string old = read_file(folder / "tessarel.log.old");
        if (c.rotated) {
            EXPECT_EQ(old, old_contents);
            EXPECT_EQ(messages(log), (std::vector<std::string>{"start", "more"}));
        } else {
            EXPECT_EQ(old, "previous generation") << c.size;
            ASSERT_GT(log.size(), c.size);
            EXPECT_EQ(log.substr(0, c.size), old_contents) << c.size;
            // The filler has no line break, so the first new line starts in the middle of a line
            // and is found by cutting at the old size.
            EXPECT_EQ(messages(log.substr(c.size)), (std::vector<std::string>{"start", "more"})) << c.size;
        }
    }
}

TEST_F(LogEnvironment, LinesOfTwoThreadsNeverMix) {
    TempFolder temp;
    set_folder_variables(temp.path().c_str(), nullptr, nullptr);
    // 2 x 2000 lines of 526 bytes make about 2.1 MB, well over the rotation limit, and all of them
    // must still be in one file.
    constexpr int per_thread = 2000;
    const std::string a(500, 'a');
    const std::string b(500, 'b');

    ASSERT_EQ(run_in_child([&] {
                  // Quiet standard error: a terminal or pipe would slow the race down.
                  int null = ::open("/dev/null", O_WRONLY);
                  ::dup2(null, STDERR_FILENO);
                  auto writer = [](const std::string& text) {
                      for (int i = 0; i < per_thread; ++i) log_line(text);
                  };
                  std::thread first(writer, a);
                  std::thread second(writer, b);
                  first.join();
                  second.join();
                  return 0;
              }),
              0);

    // A torn or merged line would become a key of its own and lower a count.
    std::map<std::string, int> counts;
    for (const auto& message : messages(read_file(temp.path() / "Tessarel" / "tessarel.log"))) ++counts[message];
    EXPECT_EQ(counts, (std::map<std::string, int>{{a, per_thread}, {b, per_thread}}));
}

}  // namespace
}  // namespace tessarel::log
