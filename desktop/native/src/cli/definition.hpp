#pragma once
// The command line: program, subcommands, their arguments and help texts, and
// the help and usage texts drawn from them.

#include <span>
#include <string>
#include <string_view>

namespace tessarel::cli {

enum class ArgumentKind {
    Value,      // exactly one positional value
    Values,     // one or more positional values, before the single ones that follow
    Flag,       // written as --name, anywhere among the values
};

struct ArgumentDefinition {
    std::string_view name;
    std::string_view help;
    ArgumentKind kind;
    bool text;  // read as Unicode text rather than as a local path
};

struct SubCommandDefinition {
    std::string_view name;
    std::string_view help;
    std::span<const ArgumentDefinition> arguments;
};

inline constexpr std::string_view program_name = "ostrel";
inline constexpr std::string_view program_version = "1.0.5";
inline constexpr std::string_view program_about =
    "Free, cross-platform, CX-II compatible computer linking program for the TI-Nspire";

// In the order of definition, which the help follows.
std::span<const SubCommandDefinition> subcommand_definitions();

const SubCommandDefinition* find_subcommand(std::string_view name);

std::string program_help();
std::string subcommand_help(const SubCommandDefinition& subcommand);

// "ostrel [SUBCOMMAND]" or, for a subcommand, "ostrel upload <files>... <dest>".
std::string program_usage();
std::string subcommand_usage(const SubCommandDefinition& subcommand);

}  // namespace tessarel::cli
