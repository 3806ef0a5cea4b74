/*
 * Checks that a file is replaced only by a commit and that failed opens and reads hand back the
 * system's error codes. Each test works in a temporary folder of its own.
 */
#include "files/local_files.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(LocalFiles, ReplacementFileAppearsOnlyWhenCommitted) {
    testing::TempFolder temp;
    const fs::path target = temp.path() / "a.tns";
    std::ofstream(target) << "the old contents";

    {
        // The inner block destroys the replacement without a commit; the old contents must
        // survive, and the single folder entry proves that no half-made file stays behind.
        auto abandoned = ReplacementFile::create(target);
        ASSERT_TRUE(abandoned.has_value()) << abandoned.error().message();
    }
    EXPECT_EQ(read_file(target), "the old contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1);

    auto replaced = ReplacementFile::create(target);
    ASSERT_TRUE(replaced.has_value());
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
    ASSERT_TRUE(replaced->commit(bytes).has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1);
}

TEST(LocalFiles, FailuresCarryTheSystemsErrors) {
    testing::TempFolder temp;
    EXPECT_EQ(ReplacementFile::create(temp.path() / "missing" / "a.tns").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(SourceFile::open(temp.path() / "none.tns").error(), std::errc::no_such_file_or_directory);

    // Here the path exists but is a folder, so the error must say that, not that something is
    // missing.
    const auto read = read_whole_file(temp.path());
    EXPECT_EQ(read.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tessarel::files
