/*
 * Runs a table of literal paths and names through the two name helpers: one reduces a path to its
 * last component, the other accepts only strings that can't leave a folder.
 */
#include "device/computer_files.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessarel::device {
namespace {

struct NameCase {
    const char* path;
    std::optional<std::string> name;
};

TEST(ComputerFileName, LastComponentIgnoringTrailingSeparatorsAndDots) {
    // The byte FF can't occur in UTF-8, so it comes back as U+FFFD, encoded as EF BF BD.
    const NameCase cases[] = {
        {"/work/a.tns", "a.tns"},  {"a.tns", "a.tns"},  {"work/sub/", "sub"}, {"work/sub/.", "sub"},
        {"./a.tns", "a.tns"},      {"/", std::nullopt}, {"", std::nullopt},   {"work/..", std::nullopt},
        {"..", std::nullopt},      {".", std::nullopt}, {"//", std::nullopt}, {"a\xff.tns", "a\xEF\xBF\xBD.tns"},
    };
    for (const auto& c : cases) EXPECT_EQ(computer_file_name(c.path), c.name) << c.path;
}

TEST(SingleFileName, OnlyNamesThatStayInsideTheFolder) {
    // A backslash is refused anywhere in the name, even though Linux allows it.
    for (const char* good : {"a.tns", "..a", "a..", ".hidden", "a b.tns"}) EXPECT_TRUE(is_single_file_name(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "/a", "a\\b", "..\\a", "\\"}) EXPECT_FALSE(is_single_file_name(bad)) << bad;
}

}  // namespace
}  // namespace tessarel::device
