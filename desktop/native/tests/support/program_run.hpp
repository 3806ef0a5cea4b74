/*
 * Standard output, and standard error unless it is a terminal, go to files in a temporary folder,
 * so the parent has no pipe to drain while the child runs. run_program builds the environment and
 * argument arrays, spawns the child, reads the terminal if there is one, reaps the child and then
 * reads the files back. A failure to open the terminal or to spawn is not thrown: it comes back as
 * a result with exit code -1 and no text.
 */
#pragma once
// Runs a program as a child process and collects what it wrote and its exit
// code. Its standard error can be a terminal (a pseudo-terminal read here).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_contents.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace tessarel::testing {

struct ProgramRun {
    std::vector<std::string> arguments;  // the program path first
    std::filesystem::path working_folder;  // empty: this process's
    std::map<std::string, std::string> environment;  // set on top of this process's
    bool standard_error_on_terminal = false;
};

struct ProgramResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    // Text from a terminal has "\r\n" line ends, since the pseudo-terminal keeps its default
    // output settings.
    std::string err;
};

inline ProgramResult run_program(const ProgramRun& run) {
    TempFolder capture;
    const auto out_path = capture.path() / "out";
    const auto err_path = capture.path() / "err";

    // A map lets a variable of the run replace the inherited one instead of standing beside it as
    // a second entry.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The first equals sign splits, so "A=b=c" is A with the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : run.environment) variables[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
    // These pointers lead into env_texts, which must be complete before they are taken and must
    // live until the spawn.
    std::vector<char*> env;
    for (auto& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> argument_texts = run.arguments;
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int terminal = -1, terminal_side = -1;
    if (run.standard_error_on_terminal && ::openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0)
        return {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal_side >= 0) {
        posix_spawn_file_actions_adddup2(&actions, terminal_side, 2);
        posix_spawn_file_actions_addclose(&actions, terminal);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The program starts after these actions, so a relative program path is resolved from the
    // working folder.
    if (!run.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.working_folder.c_str());

    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy must go: while it stays open, the read below never sees the end of the
    // terminal.
    if (terminal_side >= 0) ::close(terminal_side);

    ProgramResult result;
    if (spawned != 0) {
        if (terminal >= 0) ::close(terminal);
        return result;
    }
    // Keep reading the terminal so that the child never blocks on a full one.
    if (terminal >= 0) {
        char chunk[4096];
        for (;;) {
            pollfd ready{terminal, POLLIN, 0};
            // A time-out just polls again, while a hang-up counts as ready and lets read report
            // the end.
            if (::poll(&ready, 1, 100) > 0) {
                const ssize_t got = ::read(terminal, chunk, sizeof chunk);
                if (got <= 0) break;  // EIO once the child has closed its side
                result.err.append(chunk, static_cast<std::size_t>(got));
            }
        }
        ::close(terminal);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    // A child killed by a signal keeps the -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);

    result.out = read_file(out_path);
    if (!run.standard_error_on_terminal) result.err = read_file(err_path);
    return result;
}

}  // namespace tessarel::testing
