/*
 * Tables of inputs and expected results for taking the file name from a path and the extension
 * from a name.
 */
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/file_names.hpp"
#include "support/file_contents.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Trailing separators and a final dot are skipped, so /docs/. gives docs, while a path that ends
// in .. or holds just a root or drive has no name.
TEST(CliFileNames, LastComponentOfEitherSeparator) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/docs/a.tns", "a.tns"},  {"a.tns", "a.tns"},         {"docs\\b.tns", "b.tns"},
        {"/docs/", "docs"},        {"/docs/.", "docs"},        {"./a.tns", "a.tns"},
        {"../a.tns", "a.tns"},     {"", std::nullopt},         {".", std::nullopt},
        {"/", std::nullopt},       {"/docs/..", std::nullopt}, {"..", std::nullopt},
        {"C:\\", std::nullopt},    {"C:", std::nullopt},       {"C:\\os.tco", "os.tco"},
        {"/a/bad\xFF", "bad\uFFFD"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
}

// A dot at the very start doesn't count: .tco has no extension, but in ..tco the last dot is the
// second one and gives tco. Case is kept.
TEST(CliFileNames, ExtensionAfterTheLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"os.tco", "tco"}, {"OS.TCC2", "TCC2"}, {"a.b.tcc", "tcc"}, {"os", ""},
        {".tco", ""},      {"os.", ""},         {"..tco", "tco"},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(extension_of(name), extension) << name;
}

}  // namespace
}  // namespace tessarel::cli
