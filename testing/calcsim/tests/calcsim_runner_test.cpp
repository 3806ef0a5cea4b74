// The runner, black-box: the calculators it hosts are what its command sees.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The status is the exit code, or -1 when the pipe could not be made or a signal ended the child.
struct Outcome {
    int status;
    std::vector<std::string> lines;  // standard output, sorted
};

// Runs `arguments` with standard output captured; `environment` entries
// ("NAME=" alone removes NAME) change the child's environment.
Outcome run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {-1, {}};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        for (const auto& entry : environment) {
            const auto equals = entry.find('=');
            const std::string name = entry.substr(0, equals);
            // An entry must contain "=". In "LD_PRELOAD=" it stands at index 10 and the size is
            // 11, so the variable is removed rather than set to an empty value.
            if (equals + 1 == entry.size()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
            }
        }
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 126 differs from the 127 expected of the runner below.
        _exit(126);
    }
    // While the parent held a write end itself, the read loop would never see the end of the
    // output.
    close(pipe_ends[1]);
    std::string output;
    char buffer[4096];
    // Drained before waitpid: a child that fills the pipe would otherwise block while the parent
    // waits for it to exit.
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);

    Outcome outcome{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, {}};
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) outcome.lines.push_back(line);
    std::sort(outcome.lines.begin(), outcome.lines.end());
    return outcome;
}

TEST(CalcsimRunner, TheCommandSeesTheCalculatorsAtTheirAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
    };
    // Without the preload the runner starts itself again under it, as when a person runs it.
    for (const Case& c : {Case{"under the test launcher", {}}, Case{"started bare", {"LD_PRELOAD="}}}) {
        SCOPED_TRACE(c.name);
        // "--at" places the "--echo" after it; the others take the next default address. So the
        // plain one lands at 1:2, 0xE022 at 3:7 and 57346, which is 0xE002 in decimal, at 1:3.
        const Outcome outcome = run({CALCSIM_RUNNER_PATH, "--echo", "--at=3:7", "--echo=0xE022", "--echo=57346",
                                     "--", CALCSIM_LIST_DEVICES_PATH},
                                    c.environment);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{"1:2 0451:e012", "1:3 0451:e002", "3:7 0451:e022"}));
    }
}

TEST(CalcsimRunner, ExitsWithTheCommandsStatus) {
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    // A command killed by a signal is reported as a normal exit, as shells do it: SIGTERM is 15,
    // so the runner exits with 143.
    const Case cases[] = {
        {{"sh", "-c", "exit 7"}, 7},
        {{"true"}, 0},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/nonexistent/command"}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.back());
        std::vector<std::string> arguments{CALCSIM_RUNNER_PATH, "--echo", "--"};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        EXPECT_EQ(run(arguments).status, c.status);
    }
}

TEST(CalcsimRunner, RefusesBadOptionsWithoutRunningTheCommand) {
    const std::vector<std::string> command{"sh", "-c", "echo ran"};
    // The numbers lie just past their limits: 0x10000 needs 17 bits, and 128 is one more than the
    // highest device address. "--at=2:2" fails because no device option follows it.
    const std::vector<std::vector<std::string>> bad = {
        {"--nspire-nothing", "--"},
        {"--echo=0x10000", "--"},
        {"--echo=twelve", "--"},
        {"--at=1:128", "--echo", "--"},
        {"--at=1:5", "--echo", "--at=1:5", "--echo", "--"},
        {"--echo", "--at=2:2", "--"},
        {"--echo"},  // no "--"
    };
    for (const auto& options : bad) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> arguments{CALCSIM_RUNNER_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), command.begin(), command.end());
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2);
        // The command would print "ran", so empty output shows it did not start. The message is
        // evaluated only on failure, when front() has a line to return.
        EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
    }
    EXPECT_EQ(run({CALCSIM_RUNNER_PATH, "--echo", "--"}).status, 2) << "no command";
}
}  // namespace
