/*
 * Checks how command-line words become a subcommand with its values, or an exit with a code and a
 * text to print. The tests go through parse(), which puts a program path in front as
 * parse_arguments expects. What comes back is a ParseOutcome: a subcommand, the mark for none, or
 * a ParserExit, which has code 2 for wrong arguments and 0 for help and version.
 */
#include "cli/parser.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessarel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// The first element stands for the program and isn't read as an argument. Taking tail by value
// lets it be inserted without changing the caller's list.
ParseOutcome parse(Args tail) {
    tail.insert(tail.begin(), "/usr/bin/tessarel");
    return parse_arguments(tail);
}

// For upload and download the last value is the destination and those before it are files, so
// "a.tns b.tns /docs" gives two files and /docs. The flag of upload-os may stand before or after
// the file.
TEST(CliParser, ReadsEachSubcommandsValues) {
    struct Case {
        Args args;
        SubCommand expected;
    };
    const Case cases[] = {
        {{"upload", "a.tns", "b.tns", "/docs"}, Upload{{"a.tns", "b.tns"}, "/docs"}},
        {{"upload", "a.tns", "/"}, Upload{{"a.tns"}, "/"}},
        {{"download", "/docs/a.tns", "/docs/b.tns", "out"}, Download{{"/docs/a.tns", "/docs/b.tns"}, "out"}},
        {{"upload-os", "os.tco"}, UploadOs{"os.tco", false}},
        {{"upload-os", "--no-check-os", "os.tco"}, UploadOs{"os.tco", true}},
        {{"upload-os", "os.tco", "--no-check-os"}, UploadOs{"os.tco", true}},
        {{"copy", "/a.tns", "/b.tns"}, Copy{{"/a.tns", "/b.tns"}}},
        {{"move", "/a", "/b"}, Move{{"/a", "/b"}}},
        {{"mkdir", "/new"}, Mkdir{"/new"}},
        {{"rmdir", "/old"}, Rmdir{"/old"}},
        {{"ls", "/"}, Ls{"/"}},
        {{"license"}, License{}},
        {{"ls", "--", "-odd"}, Ls{"-odd"}},  // values after "--" may look like options
        {{"ls", "-"}, Ls{"-"}},
        {{"upload", "\xFF.tns", "/"}, Upload{{"\xFF.tns"}, "/"}},  // local paths are bytes
    };
    // Comparing whole outcomes checks both which subcommand was chosen and the values it holds.
    for (const auto& c : cases) EXPECT_EQ(parse(c.args), ParseOutcome(c.expected)) << ::testing::PrintToString(c.args);
}

TEST(CliParser, NoArgumentsMeansNoSubcommand) { EXPECT_EQ(parse({}), ParseOutcome(NoSubCommand{})); }

// Upload with one value takes it as a file and lacks just <dest>; with none it lacks both. A
// surplus value, an unknown option and another subcommand's option are errors as well. Once a
// subcommand has been recognized, the usage line is that subcommand's and not the program's.
TEST(CliParser, ArgumentErrorsExitWithTwoAndAUsageLine) {
    struct Case {
        Args args;
        const char* usage;
        const char* names;  // what the message must point at
    };
    const Case cases[] = {
        {{"rename", "/a", "/b"}, "ostrel [SUBCOMMAND]", "rename"},
        {{"/home/u/a.tns"}, "ostrel [SUBCOMMAND]", "/home/u/a.tns"},
        {{"--verbose"}, "ostrel [SUBCOMMAND]", "--verbose"},
        {{"help", "rename"}, "ostrel [SUBCOMMAND]", "rename"},
        {{"upload", "a.tns"}, "ostrel upload <files>... <dest>", "<dest>"},
        {{"upload"}, "ostrel upload <files>... <dest>", "<files>... <dest>"},
        {{"download", "/a.tns"}, "ostrel download <files>... <dest>", "<dest>"},
        {{"copy", "/a"}, "ostrel copy <from-path> <dist-path>", "<dist-path>"},
        {{"ls"}, "ostrel ls <path>", "<path>"},
        {{"ls", "/", "/docs"}, "ostrel ls <path>", "'/docs'"},
        {{"license", "now"}, "ostrel license", "'now'"},
        {{"ls", "--no-check-os", "/"}, "ostrel ls <path>", "--no-check-os"},
        {{"upload-os", "--force", "os.tco"}, "ostrel upload-os [FLAGS] <file>", "--force"},
        {{"ls", "-V"}, "ostrel ls <path>", "-V"},
        {{"ls", "/\xFF"}, "ostrel ls <path>", "UTF-8"},  // calculator paths are text
        {{"download", "/a\xFF", "out"}, "ostrel download <files>... <dest>", "UTF-8"},
    };
    for (const auto& c : cases) {
        const auto outcome = parse(c.args);
        const auto* exit = std::get_if<ParserExit>(&outcome);
        // A successful parse leaves exit null, so the test must stop here before the fields are
        // read.
        ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
        EXPECT_EQ(exit->exit_code, 2) << ::testing::PrintToString(c.args);
        EXPECT_THAT(exit->output, StartsWith("error: "));
        EXPECT_THAT(exit->output, HasSubstr(c.names));
        // The closing newline ties the usage to the end of its line, so extra words after it would
        // fail.
        EXPECT_THAT(exit->output, HasSubstr(std::string("USAGE:\n    ") + c.usage + "\n"));
    }
}

// Gives a placeholder when the parse succeeded or ended in an error, so the callers' text checks
// fail instead of a null pointer being read.
std::string output_of(const Args& args) {
    const auto outcome = parse(args);
    const auto* exit = std::get_if<ParserExit>(&outcome);
    if (exit == nullptr || exit->exit_code != 0) return "(no help)";
    return exit->output;
}

TEST(CliParser, VersionIsProgramNameAndVersion) {
    EXPECT_EQ(output_of({"-V"}), "ostrel 1.0.5\n");
    EXPECT_EQ(output_of({"--version"}), "ostrel 1.0.5\n");
}

TEST(CliParser, ProgramHelpListsEverySubcommandInOrder) {
    const std::string help = output_of({"--help"});
    EXPECT_EQ(output_of({"-h"}), help);
    EXPECT_EQ(output_of({"help"}), help);
    EXPECT_THAT(help, HasSubstr("Free, cross-platform, CX-II compatible computer linking program for the TI-Nspire"));
    EXPECT_THAT(help, HasSubstr("Prints help information"));
    EXPECT_THAT(help, HasSubstr("Prints version information"));

    const std::pair<const char*, const char*> rows[] = {
        {"upload", "Upload files to the calculator"},
        {"download", "Download files from the calculator"},
        {"upload-os", "Upload and install a .tcc/.tco/.tcc2/.tco2/.tct2 OS file"},
        {"copy", "Copy a file to a different location"},
        {"move", "Move a file or directory to a new location"},
        {"mkdir", "Create a directory"},
        {"rmdir", "Delete a directory"},
        {"ls", "List the contents of a directory"},
        {"license", "View license information"},
        {"help", "Prints this message or the help of the given subcommand(s)"},
    };
    // Each search starts at the row found before it, so a subcommand listed too early is missed.
    // That checks the order along with the presence.
    std::size_t previous = 0;
    for (const auto& [name, text] : rows) {
        // The space after the name keeps "upload" from matching the upload-os row.
        const std::string row = std::string("    ") + name + " ";
        const auto at = help.find(row, previous);
        ASSERT_NE(at, std::string::npos) << name;
        // Cutting the row at its line end keeps a description from being found in a later row.
        EXPECT_NE(help.substr(at, help.find('\n', at) - at).find(text), std::string::npos) << name;
        previous = at;
    }
}

TEST(CliParser, SubcommandHelpShowsItsArguments) {
    struct Case {
        Args args;
        std::vector<const char*> texts;
    };
    // Asking for help wins over missing values: "copy /a -h" lacks its second path and still exits
    // with 0.
    const Case cases[] = {
        {{"upload", "--help"}, {"Upload files to the calculator", "<files>...", "Files to upload", "<dest>", "Destination path"}},
        {{"help", "download"}, {"<files>...", "Files to download", "<dest>", "Destination path"}},
        {{"upload-os", "-h"}, {"<file>", "Path to the OS file", "--no-check-os", "Disables the file extension check"}},
        {{"copy", "/a", "-h"}, {"<from-path>", "Path to file", "<dist-path>", "Path to new location"}},
        {{"help", "rmdir"}, {"Delete a directory", "<path>", "Path to directory", "Prints help information"}},
    };
    for (const auto& c : cases) {
        const std::string help = output_of(c.args);
        for (const char* text : c.texts) EXPECT_THAT(help, HasSubstr(text)) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace tessarel::cli
