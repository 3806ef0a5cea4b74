#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/file_names.hpp"
#include "cli/local_files.hpp"
#include "support/file_contents.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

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

TEST(CliFileNames, ExtensionAfterTheLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"os.tco", "tco"}, {"OS.TCC2", "TCC2"}, {"a.b.tcc", "tcc"}, {"os", ""},
        {".tco", ""},      {"os.", ""},         {"..tco", "tco"},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(extension_of(name), extension) << name;
}

TEST(CliLocalFiles, DownloadTargetAppearsOnlyWhenCommitted) {
    testing::TempFolder temp;
    const fs::path target = temp.path() / "a.tns";
    std::ofstream(target) << "the old contents";

    {
        auto abandoned = DownloadTarget::create(target);
        ASSERT_TRUE(abandoned.has_value()) << abandoned.error();
    }
    EXPECT_EQ(read_file(target), "the old contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1);

    auto replaced = DownloadTarget::create(target);
    ASSERT_TRUE(replaced.has_value());
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
    ASSERT_TRUE(replaced->commit(bytes).has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1);
}

TEST(CliLocalFiles, FailuresCarryTheSystemsText) {
    testing::TempFolder temp;
    EXPECT_EQ(DownloadTarget::create(temp.path() / "missing" / "a.tns").error(), "No such file or directory");
    EXPECT_EQ(SourceFile::open(temp.path() / "none.tns").error(), "No such file or directory");

    auto folder = SourceFile::open(temp.path());
    const auto read = folder ? folder->read_all() : std::unexpected(folder.error());
    EXPECT_EQ(read.error(), "Is a directory");
}

}  // namespace
}  // namespace tessarel::cli
