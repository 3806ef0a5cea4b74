/*
 * Tests how a downloaded image gets into the user's cache folder. A download writes to a part file
 * with a name of its own and takes the image's name when it succeeds, so a failure leaves an older
 * image as it was. One fixture supplies just a temporary folder for the tests of OsDownloadFolder,
 * and the derived one adds an HTTPS server for complete downloads. Both rely on XDG_CACHE_HOME,
 * which has to be set before the folder is opened.
 */
#include "osupdate/os_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "osupdate/download_folder.hpp"
#include "support/file_contents.hpp"
#include "support/loopback_https.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tessarel::osupdate::download_into_os_folder;
using tessarel::osupdate::DownloadSource;
using tessarel::osupdate::OsDownloadFolder;
using tessarel::testing::LoopbackHttpsServer;
using tessarel::testing::pattern;
using tessarel::testing::names_in;
using tessarel::testing::read_file;
using tessarel::testing::RecordingWindow;

constexpr const char* image = "TI-NspireCX-4.5.5.79.tco";

class OsFolderTest : public ::testing::Test {
protected:
    tessarel::testing::TempFolder temp_;
    // Bound to temp_'s path, so temp_ must be declared first.
    const fs::path& dir_ = temp_.path();
};

class OsFileTest : public OsFolderTest {
protected:
    // The server is set up but not started, so a test can still add routes. Each test starts it,
    // directly or through fetch.
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        // Just the expected path; nothing is created here, so tests that need an existing folder
        // make it themselves.
        folder_ = dir_ / "cache" / "Tessarel-OS";
        server_ = std::make_unique<LoopbackHttpsServer>(dir_ / "ca.pem");
        server_->server().Get("/file", tessarel::testing::serve_test_file);
        server_->server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
        });
    }

    void TearDown() override { server_.reset(); }

    // Starts the server as well, so it is meant for one call per test. Tests with several
    // downloads start the server once and call download_into_os_folder directly.
    std::expected<fs::path, std::string> fetch(const std::string& path) {
        server_->start();
        return download_into_os_folder(image, source(path), window_);
    }

    DownloadSource source(const std::string& path) const {
        return {.address = server_->url(path), .ca_file = server_->ca_file().string()};
    }

    fs::path folder_;
    std::unique_ptr<LoopbackHttpsServer> server_;
    RecordingWindow window_;
};

TEST_F(OsFileTest, TheImageLandsInTheUsersOwnFolder) {
    auto path = fetch("/file?size=1500000");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folder_ / image);
    EXPECT_EQ(read_file(*path), pattern(1500000));
    // The image is the sole entry, so the part file is gone after a success too.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{image});
    struct stat status {};
    ASSERT_EQ(::stat(folder_.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner and
    // none for others.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(window_.events_named("osDownload").empty());
}

TEST_F(OsFileTest, AFailedDownloadLeavesNoPartFileAndKeepsTheOlderImage) {
    fs::create_directories(folder_);
    tessarel::testing::write_file(folder_ / image, "the older image");
    server_->start();
    // The three downloads fail at different stages: at the status, after 1500000 of 2000000 bytes,
    // and with a complete body that is under the 1 MiB minimum.
    for (const char* path : {"/missing", "/file?size=2000000&send=1500000", "/file?size=1000"}) {
        SCOPED_TRACE(path);
        auto result = download_into_os_folder(image, source(path), window_);
        EXPECT_FALSE(result);
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{image});
        EXPECT_EQ(read_file(folder_ / image), "the older image");
    }
}

TEST_F(OsFileTest, ASuccessReplacesTheOlderImageButNotWhatALinkPointsTo) {
    fs::create_directories(folder_);
    tessarel::testing::write_file(dir_ / "elsewhere", "not ours to change");
    // Writing through the link would change the file outside the folder. The image has to replace
    // the link itself, which is why both the link and its target are checked afterwards.
    fs::create_symlink(dir_ / "elsewhere", folder_ / image);
    auto path = fetch("/file");
    ASSERT_TRUE(path) << path.error();
    EXPECT_FALSE(fs::is_symlink(folder_ / image));
    EXPECT_EQ(read_file(folder_ / image), pattern(2 * 1048576));
    EXPECT_EQ(read_file(dir_ / "elsewhere"), "not ours to change");
}

TEST_F(OsFileTest, TwoDownloadsOfOneImageWriteTheirOwnPartFiles) {
    // Each body waits half-way until two part files exist side by side.
    std::atomic<bool> both_parts_seen = false;
    server_->server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        // The provider runs after this handler has returned, so it holds its own share of the
        // body.
        auto body = std::make_shared<std::string>(pattern(1500000));
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [&, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // Pieces are 65536 bytes, so the first offset at or past
                                          // the middle, 750000, is 786432. By then the client has
                                          // had ample data to open its part file.
                                          if (offset >= body->size() / 2 && !both_parts_seen) {
                                              // If the downloads shared one part file, the count
                                              // would stay below two. The deadline turns that into
                                              // a failed expectation instead of a hang.
                                              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                              while (!both_parts_seen && std::chrono::steady_clock::now() < deadline) {
                                                  std::size_t parts = 0;
                                                  for (const auto& name : names_in(folder_)) parts += name.ends_with(".part");
                                                  // Set by whichever handler sees both files first; it
                                                  // is atomic because the handlers run on different
                                                  // threads. It also releases the other one, which
                                                  // might otherwise miss the moment once a part file
                                                  // has been renamed.
                                                  if (parts == 2) both_parts_seen = true;
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                              }
                                          }
                                          // The last piece is whatever remains: 1500000 bytes are
                                          // 22 full pieces and one of 58208.
                                          std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
                                          sink.write(body->data() + offset, n);
                                          return true;
                                      });
    });
    server_->start();
    std::expected<fs::path, std::string> first, second;
    // Each download reports to a window of its own, so the two threads share none.
    RecordingWindow other_window;
    std::thread other([&] { second = download_into_os_folder(image, source("/slow"), other_window); });
    first = download_into_os_folder(image, source("/slow"), window_);
    // second is written by the other thread and may be read only after the join.
    other.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(both_parts_seen);
    EXPECT_EQ(read_file(folder_ / image), pattern(1500000));
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{image});
}

TEST_F(OsFolderTest, TheFolderIsUnderTheUsersCacheFolder) {
    struct Case {
        const char* what;
        std::optional<std::string> xdg_cache_home;
        std::optional<std::string> home;
        std::optional<std::string> folder;  // none: no folder can be named
    };
    const std::string root = dir_.string();
    // An absolute XDG_CACHE_HOME wins over HOME. A relative one would depend on the working
    // directory, so it is treated as unset and .cache under HOME is used.
    for (const Case& c : {
             Case{"XDG_CACHE_HOME", root + "/xdg", root + "/home", root + "/xdg/Tessarel-OS"},
             Case{"HOME alone", std::nullopt, root + "/home", root + "/home/.cache/Tessarel-OS"},
             Case{"a relative XDG_CACHE_HOME is ignored", "relative", root + "/home", root + "/home/.cache/Tessarel-OS"},
             Case{"neither", std::nullopt, std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        auto set = [](const char* name, const std::optional<std::string>& value) {
            // No value means the variable is removed, which is different from setting it to an
            // empty string.
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        };
        set("XDG_CACHE_HOME", c.xdg_cache_home);
        set("HOME", c.home);
        auto folder = OsDownloadFolder::open();
        if (!c.folder) {
            EXPECT_FALSE(folder);
            continue;
        }
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->path(), fs::path(*c.folder));
        EXPECT_TRUE(fs::is_directory(*c.folder));
    }
}

TEST_F(OsFolderTest, AFolderReachedThroughALinkIsRefused) {
    ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    fs::create_directory(dir_ / "planted");
    // The link leads to a real directory that could be written to, so the refusal must come from
    // the link itself.
    fs::create_directory_symlink(dir_ / "planted", dir_ / "Tessarel-OS");
    EXPECT_FALSE(OsDownloadFolder::open());
}

TEST_F(OsFolderTest, PartFilesOfOneImageNeverCollide) {
    ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    auto folder = OsDownloadFolder::open();
    ASSERT_TRUE(folder) << folder.error();
    auto first = folder->part_file_for(image);
    auto second = folder->part_file_for(image);
    // Both files are created before either is removed, so equal names would leave one entry
    // instead of two.
    ASSERT_TRUE(first.create());
    ASSERT_TRUE(second.create());
    auto names = names_in(folder->path());
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        // The image name and a dot come first and ".part" last; what lies between has to tell the
        // two apart.
        EXPECT_TRUE(name.starts_with(std::string(image) + ".")) << name;
        EXPECT_TRUE(name.ends_with(".part")) << name;
        struct stat status {};
        ASSERT_EQ(::stat((folder->path() / name).c_str(), &status), 0);
        // Part files are readable and writable by the owner alone.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    first.remove();
    second.remove();
    EXPECT_TRUE(names_in(folder->path()).empty());
}

}  // namespace
