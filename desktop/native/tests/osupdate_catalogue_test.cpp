/*
 * Tests the table that maps a calculator file extension to its OS image, and the target record
 * built from a row of it. The lookup is checked first, then the shape of the rows, then how
 * os_target turns a row and an environment variable into JSON. The last test runs get_os_file with
 * an extension that has no row and checks that it stops before the cache folder is made. The
 * variable is process-wide, so the tests set or clear it before they depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "osupdate/os_file.hpp"
#include "osupdate/os_images.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace {

using tessarel::osupdate::find_os_image;
using tessarel::osupdate::os_images;
using tessarel::osupdate::os_target;

TEST(OsCatalogue, LookupFoldsOnlyTheLettersAToZ) {
    struct Case {
        std::string_view extension;
        const char* model;  // null: no image
    };
    for (const Case& c : {
             // A match needs the whole extension with its dot; a trailing space or a missing dot
             // is a miss. The explicit length 5 in the last case keeps the NUL byte in the view,
             // so it differs from ".tco".
             Case{".tco", "TI-Nspire CX"},
             Case{".tcc", "TI-Nspire CX CAS"},
             Case{".tco2", "TI-Nspire CX II"},
             Case{".TCO2", "TI-Nspire CX II"},
             Case{".TcC2", "TI-Nspire CX II CAS"},
             Case{".tco2 ", nullptr},
             Case{"tco2", nullptr},
             Case{".tct2", nullptr},
             Case{".tc", nullptr},
             Case{"", nullptr},
             Case{std::string_view(".tco\0", 5), nullptr},
         }) {
        auto* found = find_os_image(c.extension);
        if (c.model == nullptr) {
            EXPECT_EQ(found, nullptr) << c.extension;
        } else {
            ASSERT_NE(found, nullptr) << c.extension;
            EXPECT_EQ(found->model, c.model);
        }
    }
}

TEST(OsCatalogue, EveryRowDownloadsItsOwnFileOverHttps) {
    ASSERT_EQ(os_images().size(), 4u);
    for (const auto& image : os_images()) {
        EXPECT_TRUE(image.download_address.starts_with("https://")) << image.download_address;
        // The slash makes the file name the entire last path segment, so a longer name that merely
        // ends the same way fails.
        EXPECT_TRUE(image.download_address.ends_with("/" + std::string(image.file))) << image.download_address;
        EXPECT_TRUE(image.page_address.starts_with("https://")) << image.page_address;
        EXPECT_TRUE(image.file.ends_with(image.key)) << image.file;
    }
}

TEST(OsTarget, AnswersTheRowWithSortedKeys) {
    ::unsetenv("TESSAREL_FORCE_OS_UPDATE");
    auto target = os_target(".tcc");
    ASSERT_TRUE(target);
    // The JSON library keeps object keys sorted, so one exact string can be compared. The page
    // address comes from the catalogue row rather than being repeated here.
    EXPECT_EQ(nlohmann::json(*target).dump(),
              R"({"build":79,"file":"TI-NspireCXCAS-4.5.5.79.tcc","force":false,"major":4,"minor":5,)"
              R"("model":"TI-Nspire CX CAS","page":")" +
                  std::string(find_os_image(".tcc")->page_address) + R"(","patch":5})");
    EXPECT_FALSE(os_target("tco2"));
}

TEST(OsTarget, ForceFollowsTheVariableAtEveryCall) {
    ::unsetenv("TESSAREL_FORCE_OS_UPDATE");
    EXPECT_FALSE(os_target(".tco2")->force);
    // Being set is what counts: the empty string and "0" force the update just as "1" does.
    for (const char* value : {"", "0", "1"}) {
        ::setenv("TESSAREL_FORCE_OS_UPDATE", value, 1);
        EXPECT_TRUE(os_target(".tco2")->force) << '"' << value << '"';
    }
    ::unsetenv("TESSAREL_FORCE_OS_UPDATE");
    EXPECT_FALSE(os_target(".tco2")->force);
}

TEST(GetOsFile, AnUnknownModelIsRefusedBeforeAnythingIsTouched) {
    // An empty cache folder of its own, so a folder made by the call would show up below.
    tessarel::testing::TempFolder cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    tessarel::testing::RecordingWindow window;
    auto result = tessarel::osupdate::get_os_file(".tct2", window);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Tessarel has no OS for .tct2 calculators");
    EXPECT_FALSE(std::filesystem::exists(cache.path() / "Tessarel-OS"));
}

}  // namespace
