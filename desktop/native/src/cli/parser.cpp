/*
 * Turns the process arguments into a typed subcommand, or into text and an exit code. The first
 * argument selects help, version or a definition; the remaining tokens are then split into flags
 * and positional values, counted against that definition and checked for valid text. Only values
 * that passed those checks are converted into a subcommand struct, which is why the conversion
 * indexes them without checking again. Parsing itself prints nothing; only the wrapper for the
 * real process writes output and exits.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "cli/definition.hpp"
#include "platform/process_arguments.hpp"
#include "text/utf8.hpp"

namespace tessarel::cli {

namespace {

// The values of one subcommand after parsing, in definition order.
struct Matches {
    std::vector<std::string> values;
    bool no_check_os = false;
};

ParserExit argument_error(std::string_view message, const std::string& usage) {
    return {2, fmt::format("error: {}\n\nUSAGE:\n    {}\n\nFor more information try --help\n", message, usage)};
}

ParserExit unexpected(std::string_view argument, const std::string& usage) {
    return argument_error(fmt::format("unexpected argument '{}'", text::lossy_utf8(argument)), usage);
}

// Needs two values, which the count check in match_subcommand ensures for a definition with two
// positionals.
PathPair path_pair_from_matches(const Matches& matches) { return {matches.values[0], matches.values[1]}; }

std::string path_from_matches(const Matches& matches) { return matches.values[0]; }

// Positional values: the one multi-valued argument takes all that the single
// ones after it leave over.
std::variant<Matches, ParserExit> match_subcommand(const SubCommandDefinition& definition,
                                                   std::span<const std::string> tokens) {
    const std::string usage = subcommand_usage(definition);
    Matches matches;
    // Set by the first "--". From then on every token is a value, so a path starting with a dash
    // can be given; a second "--" is a value too.
    bool values_only = false;
    for (const auto& token : tokens) {
        if (!values_only) {
            if (token == "--") {
                values_only = true;
                continue;
            }
            // Help wins as soon as it is reached, even if required values are missing, but an
            // unknown option before it is reported first.
            if (token == "-h" || token == "--help") return ParserExit{0, subcommand_help(definition)};
            const auto is_this_flag = [&](const ArgumentDefinition& a) {
                return a.kind == ArgumentKind::Flag && token == fmt::format("--{}", a.name);
            };
            if (std::ranges::any_of(definition.arguments, is_this_flag)) {
                // Any flag of the definition sets this one field, so a second, different flag
                // would need a field of its own.
                matches.no_check_os = true;
                continue;
            }
            // A lone "-" is let through as a value.
            if (token.size() > 1 && token.front() == '-') return unexpected(token, usage);
        }
        matches.values.push_back(token);
    }

    std::vector<const ArgumentDefinition*> positionals;
    for (const auto& argument : definition.arguments)
        if (argument.kind != ArgumentKind::Flag) positionals.push_back(&argument);
    const bool has_multi = std::ranges::any_of(positionals, [](auto a) { return a->kind == ArgumentKind::Values; });

    const std::size_t given = matches.values.size();
    if (given < positionals.size()) {
        // A lone value goes to the multi-valued argument; what follows is missing.
        std::string missing;
        // Values fill the positionals from the left, so those from index `given` on are missing.
        // With "upload a.tns", one value is given for two positionals and the message lists "
        // <dest>".
        for (std::size_t i = given; i < positionals.size(); ++i) {
            const auto* a = positionals[i];
            missing += fmt::format(" <{}>{}", a->name, a->kind == ArgumentKind::Values ? "..." : "");
        }
        return argument_error(fmt::format("the following required arguments were not provided:{}", missing), usage);
    }
    // Without a multi-valued argument the counts must match exactly; the first surplus value is
    // the one named.
    if (!has_multi && given > positionals.size()) return unexpected(matches.values[positionals.size()], usage);

    // Text arguments must be valid Unicode: a calculator path is never guessed at.
    const std::size_t multi_count = given - positionals.size() + 1;
    // Index into all values, carried across the arguments. "upload a b c /dest" gives 4 values for
    // 2 positionals, so the multi-valued one takes 4 - 2 + 1 = 3 and /dest is left for the last.
    // The check above on too few values keeps that subtraction from wrapping.
    std::size_t value = 0;
    for (const auto* argument : positionals) {
        const std::size_t count = argument->kind == ArgumentKind::Values ? multi_count : 1;
        for (std::size_t i = 0; i < count; ++i, ++value) {
            const std::string& v = matches.values[value];
            // Replacing invalid sequences changes the string, so any difference means the value
            // wasn't valid UTF-8.
            if (argument->text && text::lossy_utf8(v) != v)
                return argument_error(fmt::format("invalid UTF-8 in <{}>: '{}'", argument->name, text::lossy_utf8(v)),
                                      usage);
        }
    }
    return matches;
}

std::vector<std::filesystem::path> local_paths(std::span<const std::string> values) {
    return {values.begin(), values.end()};
}

SubCommand subcommand_from_matches(std::string_view name, Matches matches) {
    auto& values = matches.values;
    if (name == "upload") {
        // The destination is the last value; once it is taken off, the rest are the sources.
        std::string dest = values.back();
        values.pop_back();
        return Upload{local_paths(values), dest};
    }
    if (name == "download") {
        std::filesystem::path dest = values.back();
        values.pop_back();
        return Download{values, dest};
    }
    if (name == "upload-os") return UploadOs{values[0], matches.no_check_os};
    if (name == "copy") return Copy{path_pair_from_matches(matches)};
    if (name == "move") return Move{path_pair_from_matches(matches)};
    if (name == "mkdir") return Mkdir{path_from_matches(matches)};
    if (name == "rmdir") return Rmdir{path_from_matches(matches)};
    if (name == "ls") return Ls{path_from_matches(matches)};
    // Reached by every name not handled above, so a newly defined subcommand needs its own branch
    // or it would run as this one.
    return License{};
}

}  // namespace

ParseOutcome parse_arguments(std::span<const std::string> arguments) {
    // Element 0 is the program path, so fewer than two elements means nothing was asked for.
    if (arguments.size() < 2) return NoSubCommand{};
    const std::string& first = arguments[1];
    const std::span<const std::string> rest = arguments.subspan(2);

    if (first == "-h" || first == "--help") return ParserExit{0, program_help()};
    if (first == "-V" || first == "--version") return ParserExit{0, fmt::format("{} {}\n", program_name, program_version)};
    if (first == "help") {
        if (rest.empty()) return ParserExit{0, program_help()};
        if (const auto* definition = find_subcommand(rest[0]); definition != nullptr && rest.size() == 1)
            return ParserExit{0, subcommand_help(*definition)};
        // If the first name is known, the single-name case has already returned, so a second
        // element exists and is the one to blame.
        const std::string& wrong = find_subcommand(rest[0]) ? rest[1] : rest[0];
        return argument_error(fmt::format("unrecognized subcommand '{}'", text::lossy_utf8(wrong)), program_usage());
    }
    const auto* definition = find_subcommand(first);
    if (definition == nullptr) {
        // An unknown word with a leading dash is reported as an argument, otherwise as a
        // subcommand.
        if (first.size() > 1 && first.front() == '-') return unexpected(first, program_usage());
        return argument_error(fmt::format("unrecognized subcommand '{}'", text::lossy_utf8(first)), program_usage());
    }
    auto matched = match_subcommand(*definition, rest);
    if (auto* exit = std::get_if<ParserExit>(&matched)) return *exit;
    return subcommand_from_matches(definition->name, std::get<Matches>(std::move(matched)));
}

std::optional<SubCommand> parse_command_line() {
    const std::vector<std::string> arguments = platform::process_arguments();
    ParseOutcome outcome = parse_arguments(arguments);
    if (auto* exit = std::get_if<ParserExit>(&outcome)) {
        std::fputs(exit->output.c_str(), exit->exit_code == 0 ? stdout : stderr);
        std::exit(exit->exit_code);
    }
    if (auto* subcommand = std::get_if<SubCommand>(&outcome)) return std::move(*subcommand);
    return std::nullopt;
}

}  // namespace tessarel::cli
