/*
 * Describes the command line as constant tables and builds the usage and help texts from them.
 * Each subcommand row refers to the list of its arguments, and the text builders walk those lists,
 * so a new row or argument shows up in the help without further work. Lookup by name and the span
 * of all rows give other code the same tables.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace tessarel::cli {

namespace {

constexpr std::string_view help_flag_help = "Prints help information";
constexpr std::string_view version_flag_help = "Prints version information";
constexpr std::string_view help_subcommand_help = "Prints this message or the help of the given subcommand(s)";

using enum ArgumentKind;

// List order matters: positionals appear in usage and help in this order, here `<files>...
// <dest>`.
constexpr std::array upload_arguments{
    ArgumentDefinition{"files", "Files to upload", Values, false},
    ArgumentDefinition{"dest", "Destination path", Value, true},
};
constexpr std::array download_arguments{
    ArgumentDefinition{"files", "Files to download", Values, true},
    ArgumentDefinition{"dest", "Destination path", Value, false},
};
constexpr std::array upload_os_arguments{
    ArgumentDefinition{"file", "Path to the OS file", Value, false},
    ArgumentDefinition{"no-check-os", "Disables the file extension check", Flag, false},
};
// Shared by copy and move, so a change to a text or name here alters both.
constexpr std::array path_pair_arguments{
    ArgumentDefinition{"from-path", "Path to file", Value, true},
    ArgumentDefinition{"dist-path", "Path to new location", Value, true},
};
// Shared by mkdir, rmdir and ls.
constexpr std::array directory_arguments{
    ArgumentDefinition{"path", "Path to directory", Value, true},
};

// Rows are listed in the program help in this order. `help` has no row, so find_subcommand doesn't
// find it.
constexpr std::array definitions{
    SubCommandDefinition{"upload", "Upload files to the calculator", upload_arguments},
    SubCommandDefinition{"download", "Download files from the calculator", download_arguments},
    SubCommandDefinition{"upload-os", "Upload and install a .tcc/.tco/.tcc2/.tco2/.tct2 OS file", upload_os_arguments},
    SubCommandDefinition{"copy", "Copy a file to a different location", path_pair_arguments},
    SubCommandDefinition{"move", "Move a file or directory to a new location", path_pair_arguments},
    SubCommandDefinition{"mkdir", "Create a directory", directory_arguments},
    SubCommandDefinition{"rmdir", "Delete a directory", directory_arguments},
    SubCommandDefinition{"ls", "List the contents of a directory", directory_arguments},
    SubCommandDefinition{"license", "View license information", {}},
};

// The left column is owned because it is often formatted on the spot; the help is only a view and
// must point at text that outlives the row, such as the literals above.
struct HelpRow {
    std::string left;
    std::string_view help;
};

// One titled section, the help texts lined up in one column.
void append_section(std::string& out, std::string_view title, const std::vector<HelpRow>& rows) {
    // No rows means no title either: the help of `license` has no ARGS section.
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.left.size());
    out += fmt::format("\n{}:\n", title);
    // Pads to the longest left text: next to "-V, --version" with 13 characters, "-h, --help" with
    // 10 gets 3 extra spaces, then both get the 4 of the gap.
    for (const auto& row : rows) out += fmt::format("    {:<{}}    {}\n", row.left, width, row.help);
}

// Dots mark an argument that takes several values: `<files>...` against `<dest>`. Flags must not
// be passed here, as they would look like positionals.
std::string positional_form(const ArgumentDefinition& argument) {
    return fmt::format("<{}>{}", argument.name, argument.kind == Values ? "..." : "");
}

}  // namespace

std::span<const SubCommandDefinition> subcommand_definitions() { return definitions; }

// The name must match exactly. The pointer leads into the constant table, so it stays valid and
// must not be freed; an unknown name gives null.
const SubCommandDefinition* find_subcommand(std::string_view name) {
    auto found = std::ranges::find(definitions, name, &SubCommandDefinition::name);
    return found == definitions.end() ? nullptr : &*found;
}

std::string program_usage() { return fmt::format("{} [SUBCOMMAND]", program_name); }

std::string subcommand_usage(const SubCommandDefinition& subcommand) {
    std::string usage = fmt::format("{} {}", program_name, subcommand.name);
    if (std::ranges::any_of(subcommand.arguments, [](const auto& a) { return a.kind == Flag; })) usage += " [FLAGS]";
    for (const auto& argument : subcommand.arguments)
        if (argument.kind != Flag) usage += " " + positional_form(argument);
    return usage;
}

std::string program_help() {
    std::string out = fmt::format("{} {}\n{}\n\nUSAGE:\n    {}\n", program_name, program_version, program_about,
                                  program_usage());
    append_section(out, "FLAGS", {{"-h, --help", help_flag_help}, {"-V, --version", version_flag_help}});
    std::vector<HelpRow> rows;
    for (const auto& subcommand : definitions) rows.push_back({std::string(subcommand.name), subcommand.help});
    // Added by hand as the last row, since the table has none for it.
    rows.push_back({"help", help_subcommand_help});
    append_section(out, "SUBCOMMANDS", rows);
    return out;
}

std::string subcommand_help(const SubCommandDefinition& subcommand) {
    std::string out = fmt::format("{}-{}\n{}\n\nUSAGE:\n    {}\n", program_name, subcommand.name, subcommand.help,
                                  subcommand_usage(subcommand));
    // Starting with --help means the FLAGS section is there for every subcommand, even one without
    // arguments.
    std::vector<HelpRow> flags{{"-h, --help", help_flag_help}};
    std::vector<HelpRow> positionals;
    for (const auto& argument : subcommand.arguments) {
        // The four spaces before a long flag fill the place of "-h, ", so "--no-check-os" starts
        // right below "--help".
        if (argument.kind == Flag)
            flags.push_back({fmt::format("    --{}", argument.name), argument.help});
        else
            positionals.push_back({positional_form(argument), argument.help});
    }
    append_section(out, "FLAGS", flags);
    append_section(out, "ARGS", positionals);
    return out;
}

}  // namespace tessarel::cli
