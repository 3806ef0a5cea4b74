#pragma once
// Reads the process arguments into a subcommand; help, version and argument
// errors end the process the way command-line tools do (exit codes 0 and 2).

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/subcommand.hpp"

namespace tessarel::cli {

struct NoSubCommand {
    bool operator==(const NoSubCommand&) const = default;
};

// Help or version (exit code 0, output for standard output) or an argument
// error (exit code 2, output for standard error).
struct ParserExit {
    int exit_code;
    std::string output;
    bool operator==(const ParserExit&) const = default;
};

using ParseOutcome = std::variant<NoSubCommand, SubCommand, ParserExit>;

// `arguments` as the process got them, the program path first.
ParseOutcome parse_arguments(std::span<const std::string> arguments);

// parse_arguments on this process's arguments; a ParserExit is written out and
// ends the process. None when no subcommand was given.
std::optional<SubCommand> parse_command_line();

}  // namespace tessarel::cli
