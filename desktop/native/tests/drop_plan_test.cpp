/*
 * Builds real file trees in a temporary folder, passes their paths to `plan_drop`, and compares
 * the resulting uploads and skipped names, including their order. An upload pairs a source path
 * with the name of the dropped folder it came from, or with no folder for a file dropped by
 * itself. Most cases go through the fixture's `plan`, which expects success; the unreadable folder
 * calls `plan_drop` directly because it must fail. The final test needs no files and fixes the
 * JSON form.
 */
#include "device/drop_plan.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace tessarel::device {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// UploadPlanEntry; inside the unnamed namespace below it would not be found.
void PrintTo(const UploadPlanEntry& entry, std::ostream* out) {
    *out << "{" << entry.src << ", " << entry.folder.value_or("(none)") << "}";
}

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Tests run as root, whom permission bits don't stop: while this lives, the
// calling thread lacks the capabilities that bypass them.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so their bits are in the first of the two
        // 32-bit halves. Only the effective set is reduced; the permitted set stays, which is what
        // lets the destructor raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutFileAccessOverride() { syscall(SYS_capset, &header_, saved_); }

private:
    // Version 3 of the interface transfers two data structs, hence the arrays of two. A pid of 0
    // means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

class DropPlanTest : public ::testing::Test {
protected:
    // Creates the file and its missing parent folders.
    fs::path file(const fs::path& relative) {
        const fs::path path = temp_.path() / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any plan is made.
        std::ofstream(path) << "x";
        return path;
    }
    fs::path folder(const fs::path& relative) {
        const fs::path path = temp_.path() / relative;
        fs::create_directories(path);
        return path;
    }
    // Creates nothing, so a test can also use it to name a path that doesn't exist, such as
    // "gone.tns".
    std::string text(const fs::path& relative) const { return (temp_.path() / relative).string(); }

    DropPlan plan(const Strings& paths) {
        auto result = plan_drop(paths);
        EXPECT_TRUE(result.has_value()) << result.error();
        // After a failure the test goes on with an empty plan, so the comparisons that follow
        // don't read a missing value.
        return result.value_or(DropPlan{});
    }

private:
    testing::TempFolder temp_;
};

TEST_F(DropPlanTest, DroppedFileIsADocumentOnlyWithATnsExtension) {
    struct Case {
        const char* name;
        bool document;
    };
    // ".tns" is a hidden name without an extension, while "..tns" has the stem "." and the
    // extension ".tns".
    const Case cases[] = {
        {"a.tns", true},       {"B.TNS", true},  {"c.Tns", true},      {"a.tns.bak", false},
        {"tns", false},        {".tns", false},  {"notes.txt", false}, {"a.tnsx", false},
        {"..tns", true},  // the name's first dot isn't its only one
    };
    for (const auto& c : cases) {
        const std::string path = file(c.name).string();
        const DropPlan result = plan({path});
        if (c.document) {
            EXPECT_EQ(result.uploads, (std::vector<UploadPlanEntry>{{path, std::nullopt}})) << c.name;
            EXPECT_EQ(result.skipped, Strings{}) << c.name;
        } else {
            EXPECT_EQ(result.uploads, std::vector<UploadPlanEntry>{}) << c.name;
            // A skipped file is listed by its bare name, whereas an upload keeps the full path.
            EXPECT_EQ(result.skipped, Strings{c.name}) << c.name;
        }
    }
}

TEST_F(DropPlanTest, DroppedFolderIsFlattenedInByteOrderWithoutHiddenEntries) {
    // In byte order "Z" (5A) comes before "a" (61). The hidden file and the contents of .git must
    // show up in neither list, not even as skipped.
    for (const char* name : {"b.tns", "a.TNS", "Z.tns", "readme.md", ".hidden.tns", ".git/x.tns", "sub/c.tns",
                             "sub/deeper/d.tns", "sub/notes.txt"})
        file(fs::path("docs") / name);

    // A trailing separator names the same folder.
    for (const std::string& dropped : {text("docs"), text("docs") + "/", text("docs") + "/."}) {
        const DropPlan result = plan({dropped});
        EXPECT_EQ(result.uploads, (std::vector<UploadPlanEntry>{
                                      {text("docs/Z.tns"), "docs"},
                                      {text("docs/a.TNS"), "docs"},
                                      {text("docs/b.tns"), "docs"},
                                      {text("docs/sub/c.tns"), "docs"},
                                      {text("docs/sub/deeper/d.tns"), "docs"},
                                  }))
            << dropped;
        // Skipped paths start at the dropped folder's name, so a trailing "/" or "/." must not
        // change that prefix.
        EXPECT_EQ(result.skipped, (Strings{"docs/readme.md", "docs/sub/notes.txt"})) << dropped;
    }
}

TEST_F(DropPlanTest, FolderWithoutDocumentsIsSkippedAfterItsEntries) {
    file("empty/notes.txt");
    file("empty/sub/x.md");
    folder("empty/nothing");

    const DropPlan result = plan({text("empty")});
    EXPECT_EQ(result.uploads, std::vector<UploadPlanEntry>{});
    // The subfolder "nothing" gets no line of its own; the remark about missing documents is made
    // once, for the dropped folder, after its files.
    EXPECT_EQ(result.skipped, (Strings{"empty/notes.txt", "empty/sub/x.md", "empty (no .tns files)"}));
}

TEST_F(DropPlanTest, WalksEightLevelsBelowTheDroppedFolder) {
    fs::path level = "top";
    std::vector<UploadPlanEntry> expected;
    for (int depth = 0; depth <= 9; ++depth) {
        if (depth > 0) level /= std::to_string(depth);
        // Ten documents are created, at depths 0 to 9, but only nine are expected: depth 0 is
        // "top" itself and depth 8 is the last one walked.
        file(level / "doc.tns");
        // "1" sorts before "doc.tns", so the deepest document comes first.
        if (depth <= 8) expected.insert(expected.begin(), {text(level / "doc.tns"), "top"});
    }

    const DropPlan result = plan({text("top")});
    EXPECT_EQ(result.uploads, expected);
    // The folder that lies too deep is reported as a whole; its doc.tns is not named.
    EXPECT_EQ(result.skipped, Strings{"top/1/2/3/4/5/6/7/8/9"});
}

TEST_F(DropPlanTest, WhatCannotBeExaminedIsSkippedAndThePlanGoesOn) {
    file("docs/a.tns");
    file("elsewhere/linked.tns");
    // A link to a file counts as a document under the link's own path. The second link's target is
    // never created, so it ends up among the skipped.
    fs::create_symlink(text("elsewhere/linked.tns"), text("docs/b-link.tns"));
    fs::create_symlink(text("nowhere"), text("docs/c-dangling.tns"));
    file("docs/bad\xFFname.txt");
    file("single.tns");

    const DropPlan result = plan({text("gone.tns"), text("docs"), text("single.tns")});
    EXPECT_EQ(result.uploads, (std::vector<UploadPlanEntry>{
                                  {text("docs/a.tns"), "docs"},
                                  {text("docs/b-link.tns"), "docs"},
                                  {text("single.tns"), std::nullopt},
                              }));
    // The missing path comes first because the drop named it first. The invalid byte FF in the
    // file name is shown as U+FFFD.
    EXPECT_EQ(result.skipped, (Strings{"gone.tns", "docs/bad\uFFFDname.txt", "docs/c-dangling.tns"}));
}

TEST_F(DropPlanTest, UnreadableFolderFailsTheWholeCall) {
    file("a.tns");
    file("docs/b.tns");
    const fs::path locked = folder("docs/locked");
    file("docs/locked/c.tns");
    // Access is taken away only now, after c.tns has been created inside.
    fs::permissions(locked, fs::perms::none);

    std::expected<DropPlan, std::string> result;
    {
        WithoutFileAccessOverride as_plain_user;
        result = plan_drop({text("a.tns"), text("docs")});
    }
    // Without its permissions back, an ordinary user could not list the folder to delete its
    // contents.
    fs::permissions(locked, fs::perms::owner_all);

    ASSERT_FALSE(result.has_value());
    // The error replaces the whole plan, although a.tns was readable and came first.
    EXPECT_EQ(result.error(), "Permission denied");
}

TEST(DropPlanJson, KeysAndNullFolder) {
    const DropPlan plan{{{"/w/a.tns", std::nullopt}, {"/w/docs/b.tns", "docs"}}, {"notes.txt"}};
    // A file without a folder has an explicit null; the key is not left out.
    EXPECT_EQ(nlohmann::json(plan).dump(),
              R"({"skipped":["notes.txt"],"uploads":[{"folder":null,"src":"/w/a.tns"},)"
              R"({"folder":"docs","src":"/w/docs/b.tns"}]})");
}

}  // namespace
}  // namespace tessarel::device
