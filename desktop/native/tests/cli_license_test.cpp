/*
 * Compares the built-in license text with the copy installed on the system, and checks the line
 * layout of the notice that goes with it.
 */
#include "cli/license_text.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_contents.hpp"

namespace tessarel::cli {
namespace {

TEST(LicenseText, IsDebiansGpl3WithCrLfAndOneFinalLineFeed) {
    const std::string debian = testing::read_file("/usr/share/common-licenses/GPL-3");
    ASSERT_FALSE(debian.empty());
    std::string expected;
    // Each line feed gains a carriage return, so the expected size is the file's length plus its
    // number of line feeds, plus one for the bare line feed added last.
    for (char c : debian) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    expected += '\n';

    EXPECT_EQ(gpl_license_text().size(), 35824u);
    // EXPECT_TRUE keeps a mismatch from printing both long texts.
    EXPECT_TRUE(gpl_license_text() == expected);
}

TEST(LicenseText, NoticeHasTwoWrappedItemsInCrLfLines) {
    const std::string notice(license_notice());
    ASSERT_TRUE(notice.ends_with("\r\n\n"));

    std::vector<std::string> lines;
    // Dropping the bare final line feed leaves each line closed by CR LF, so the loop collects
    // them all, and a lone line feed elsewhere shows up inside a line.
    const std::string body = notice.substr(0, notice.size() - 1);
    for (std::size_t start = 0, end; (end = body.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(body.substr(start, end - start));
        EXPECT_EQ(lines.back().find('\n'), std::string::npos) << lines.back();
    }
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "This program contains parts of other programs licensed under the GPL version");
    EXPECT_EQ(lines[1], "3.0. They are as follows:");
    EXPECT_EQ(lines[2], "");
    EXPECT_THAT(lines[3], ::testing::StartsWith("- libvorpa"));
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("  https://[^ ]+"));
    EXPECT_THAT(lines[5], ::testing::StartsWith("- "));
    EXPECT_THAT(lines[5], ::testing::HasSubstr("Papirus, https://github.com/PapirusDevelopmentTeam/papirus-icon-theme"));
    EXPECT_THAT(lines[6], ::testing::MatchesRegex("  .* https://[^ ]+"));
}

}  // namespace
}  // namespace tessarel::cli
