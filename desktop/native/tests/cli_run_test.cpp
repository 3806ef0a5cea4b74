// The real program in its command-line mode, against simulated calculators
// plugged in by this process (the child sees them through the umockdev preload
// it inherits).

#include <libusb.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calcsim/echo.hpp"
#include "calcsim/nspire.hpp"
#include "calcsim/testbed.hpp"
#include "cli/license_text.hpp"
#include "support/file_contents.hpp"
#include "support/program_run.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::cli {
namespace {

namespace fs = std::filesystem;
namespace nspire = calcsim::nspire;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ProgramResult;
using testing::TempFolder;
using testing::names_in;
using testing::read_file;
using testing::write_file;

calcsim::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One testbed per test, made before anything here touches libusb.
class CommandLine : public ::testing::Test {
protected:
    // The testbed takes the model, and the returned handle lets the test add files to the same
    // simulated calculator and read back what the program did to it. A second call plugs in a
    // second device beside the first.
    nspire::Calculator plug(nspire::Config config) {
        auto device = nspire::make_device(std::move(config));
        testbed_.plug(device.usb, std::move(device.model));
        return device.calculator;
    }

    // The child starts in the work folder, so a relative name such as a.tns means the file that
    // local("a.tns") gives. Tests that look at the progress bar set on_terminal; the others read
    // plain lines.
    ProgramResult run(std::vector<std::string> arguments, bool on_terminal = false) {
        arguments.insert(arguments.begin(), TESSAREL_PROGRAM);
        // A run never logs: the log folders point into an empty folder that the tests check.
        return testing::run_program({arguments,
                                     work_.path(),
                                     {{"LOCALAPPDATA", (logs_.path() / "local").string()},
                                      {"XDG_STATE_HOME", (logs_.path() / "state").string()},
                                      {"HOME", (logs_.path() / "home").string()}},
                                     on_terminal});
    }

    fs::path local(std::string_view name) const { return work_.path() / name; }
    const fs::path& work() const { return work_.path(); }
    // The fixture creates none of the three subfolders, so even an empty folder left by the
    // program fails this check.
    void expect_no_log() const { EXPECT_TRUE(fs::is_empty(logs_.path())); }

    // Runs after each test of this fixture and of those derived from it. A derived fixture with
    // its own TearDown has to call this one to keep the check.
    void TearDown() override { expect_no_log(); }

    calcsim::Testbed testbed_;

private:
    // Kept apart from the log folder because some tests compare the exact listing of the work
    // folder, while the other one must stay empty.
    TempFolder work_;
    TempFolder logs_;
};

// The models both take every subcommand the same way.
class EveryModel : public CommandLine, public ::testing::WithParamInterface<nspire::Transport> {
protected:
    // Starts from the full configuration of the model under test and copies over just the fields
    // below. Anything else set in config is dropped, so a test that needs another field has to add
    // it here.
    nspire::Calculator plug_model(nspire::Config config = {}) {
        nspire::Config base = GetParam() == nspire::Transport::Cx2 ? nspire::cx2_config() : nspire::cx_config();
        // An empty extension means the test asks for none in particular, and the model keeps its
        // own.
        base.info.os_extension = config.info.os_extension.empty() ? base.info.os_extension : config.info.os_extension;
        base.faults = config.faults;
        base.os = config.os;
        base.restart_after_install = config.restart_after_install;
        return plug(std::move(base));
    }
};

// These names end the test names, as in Models/EveryModel.UploadFailures/CxII. They must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Models, EveryModel, ::testing::Values(nspire::Transport::Plain, nspire::Transport::Cx2),
                         [](const auto& info) { return info.param == nspire::Transport::Cx2 ? "CxII" : "Cx"; });

TEST_P(EveryModel, LsPrintsEntriesInTheCalculatorsOrder) {
    auto calculator = plug_model();
    calculator.add_folder("/docs");
    calculator.add_file("/a.tns", bytes_of("doc"));
    calculator.add_folder("/empty");

    // The order is asked of the simulated calculator, not assumed. A folder gets a slash, so docs
    // is expected as "docs/" and a.tns stays as it is.
    std::string expected;
    for (const auto& name : calculator.entry_names("/"))
        expected += name + (calculator.has_folder("/" + name) ? "/\n" : "\n");

    const auto listed = run({"ls", "/"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, expected);
    // Without these two checks, an empty listing on both sides would count as equal.
    EXPECT_THAT(listed.out, HasSubstr("docs/\n"));
    EXPECT_THAT(listed.out, HasSubstr("a.tns\n"));

    // An empty folder is a success without output, unlike a missing one, which is an error.
    const auto empty = run({"ls", "/empty"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
}

// The cases run in order on one calculator and build on each other. The first mkdir makes the
// second fail, the copy makes the b.tns that is then moved into /new, and the second move fails
// because its source has gone. Reordering them changes the results.
TEST_P(EveryModel, SingleCallSubcommandsReportOkOrTheirFailure) {
    auto calculator = plug_model();
    calculator.add_file("/docs/a.tns", bytes_of("A"));
    calculator.add_folder("/old");
    calculator.add_folder("/full/inner");

    struct Case {
        std::vector<std::string> args;
        std::string out;  // on success
        std::string failure;  // the start of the standard error line otherwise
    };
    const Case cases[] = {
        {{"mkdir", "/new"}, "Create /new: Ok\n", ""},
        {{"mkdir", "/new"}, "", "Failed to create directory: "},
        {{"rmdir", "/old"}, "Remove /old: Ok\n", ""},
        {{"rmdir", "/full"}, "", "Failed to delete directory: "},
        {{"copy", "/docs/a.tns", "/docs/b.tns"}, "Copy /docs/a.tns => /docs/b.tns: Ok\n", ""},
        {{"copy", "/docs/none.tns", "/docs/c.tns"}, "", "Failed to copy file or directory: "},
        {{"move", "/docs/b.tns", "/new/b.tns"}, "Move /docs/b.tns => /new/b.tns: Ok\n", ""},
        {{"move", "/docs/b.tns", "/new/c.tns"}, "", "Failed to move file or directory: "},
        {{"ls", "/missing"}, "", "Failed to list directory: "},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        // An empty failure text marks a case that should succeed. Success writes to standard
        // output and failure to standard error, and the other stream must stay empty.
        if (c.failure.empty()) {
            EXPECT_EQ(result.exit_code, 0) << what << result.err;
            EXPECT_EQ(result.out, c.out) << what;
            EXPECT_EQ(result.err, "") << what;
        } else {
            EXPECT_EQ(result.exit_code, 1) << what;
            EXPECT_EQ(result.out, "") << what;
            EXPECT_THAT(result.err, StartsWith(c.failure)) << what;
            // One line feed means one line: the reason may follow the prefix but must not spread
            // over more.
            EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << what << result.err;
        }
    }
    EXPECT_TRUE(calculator.has_folder("/new"));
    EXPECT_FALSE(calculator.has_folder("/old"));
    // A refused rmdir must not have removed part of the tree.
    EXPECT_TRUE(calculator.has_folder("/full/inner"));
    EXPECT_EQ(calculator.file("/docs/a.tns")->content, bytes_of("A"));
    EXPECT_FALSE(calculator.file("/docs/b.tns"));
    EXPECT_EQ(calculator.file("/new/b.tns")->content, bytes_of("A"));
}

TEST_P(EveryModel, UploadSendsEachFileIntoTheDestinationFolder) {
    auto calculator = plug_model();
    calculator.add_folder("/docs");
    const std::string big(20000, 'x');
    write_file(local("a.tns"), "first");
    write_file(local("b.tns"), big);

    // One path is relative and the other absolute. Both files arrive in the folder under their
    // last component.
    const auto into_docs = run({"upload", "a.tns", (work() / "b.tns").string(), "/docs/"});
    EXPECT_EQ(into_docs.exit_code, 0) << into_docs.err;
    // The message shows the destination without its trailing slash: /docs/ is printed as /docs,
    // and / as nothing, which gives "Upload : Ok" further down.
    EXPECT_EQ(into_docs.err, "Upload /docs: Ok\nUpload /docs: Ok\n");
    EXPECT_EQ(calculator.file("/docs/a.tns")->content, bytes_of("first"));
    EXPECT_EQ(calculator.file("/docs/b.tns")->content, bytes_of(big));

    const auto into_root = run({"upload", "a.tns", "/"});
    EXPECT_EQ(into_root.exit_code, 0) << into_root.err;
    EXPECT_EQ(into_root.err, "Upload : Ok\n");
    EXPECT_EQ(calculator.file("/a.tns")->content, bytes_of("first"));
}

TEST_P(EveryModel, UploadFailures) {
    auto calculator = plug_model();
    write_file(local("a.tns"), "first");
    write_file(local("b.tns"), "second");

    // Each refused file is reported and the next one still goes.
    const auto refused = run({"upload", "a.tns", "b.tns", "/nowhere"});
    // Both files could be read and both were tried, but a refusal still makes the whole run fail.
    EXPECT_EQ(refused.exit_code, 1);
    // MatchesRegex has to match the whole text, so this allows exactly two lines.
    EXPECT_THAT(refused.err, ::testing::MatchesRegex("Failed: [^\n]+\nFailed: [^\n]+\n"));

    // A local file that can't be read stops the run; what went before stays sent.
    calculator.add_folder("/docs");
    // none.tns stands between two good files so that both sides of the stop can be checked: a.tns
    // has arrived, b.tns was not sent.
    const auto missing = run({"upload", "a.tns", "none.tns", "b.tns", "/docs"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Upload /docs: Ok\nFailed to open file: No such file or directory\n");
    EXPECT_TRUE(calculator.file("/docs/a.tns"));
    EXPECT_FALSE(calculator.file("/docs/b.tns"));

    // A folder given as a source fails like an unreadable file, with the system's reason in the
    // message.
    const auto folder = run({"upload", ".", "/docs"});
    EXPECT_EQ(folder.exit_code, 1);
    EXPECT_EQ(folder.err, "Failed to open file: Is a directory\n");
}

TEST_P(EveryModel, DownloadWritesFilesOnlyWhenTheyArriveWhole) {
    auto calculator = plug_model();
    const std::string big(30000, 'y');
    calculator.add_file("/docs/a.tns", bytes_of("from the calculator"));
    calculator.add_file("/docs/big.tns", bytes_of(big));
    fs::create_directory(local("out"));
    // Put there first to show that a complete download replaces a file of the same name.
    write_file(local("out/big.tns"), "older local copy");

    // Unlike a missing local file on upload, a missing file on the calculator doesn't stop the
    // run: big.tns comes after it and is still fetched.
    const auto fetched = run({"download", "/docs/a.tns", "/docs/none.tns", "/docs/big.tns", "out"});
    EXPECT_EQ(fetched.exit_code, 1);  // one of them failed
    EXPECT_THAT(fetched.err, ::testing::MatchesRegex("Transfer completed\nFailed to read file info: [^\n]+\nTransfer completed\n"));
    EXPECT_EQ(read_file(local("out/a.tns")), "from the calculator");
    EXPECT_EQ(read_file(local("out/big.tns")), big);
    // The exact listing shows that none.tns left no file behind and that no temporary one remains.
    EXPECT_EQ(names_in(local("out")), (std::vector<std::string>{"a.tns", "big.tns"}));

    // A missing destination folder is not created, and the error is reported once for each file.
    const auto no_folder = run({"download", "/docs/a.tns", "/docs/big.tns", "missing"});
    EXPECT_EQ(no_folder.exit_code, 1);
    EXPECT_EQ(no_folder.err,
              "Failed to open destination file: No such file or directory\n"
              "Failed to open destination file: No such file or directory\n");
    EXPECT_FALSE(fs::exists(local("missing")));
}

TEST_P(EveryModel, FailedDownloadLeavesTheLocalFileAlone) {
    nspire::Config config;
    // Reading is refused while the request for the file's information still succeeds. The failure
    // therefore comes in the transfer step, with a different message from that of a missing file.
    config.faults.refusals[nspire::FileOp::Read] = 0xFF0A;
    auto calculator = plug_model(config);
    calculator.add_file("/docs/a.tns", bytes_of("new"));
    write_file(local("a.tns"), "keep me");

    const auto failed = run({"download", "/docs/a.tns", "."});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_THAT(failed.err, StartsWith("Failed to transfer file: "));
    EXPECT_EQ(read_file(local("a.tns")), "keep me");
    // Neither a partial file nor a temporary one may remain beside the old copy.
    EXPECT_EQ(names_in(work()), std::vector<std::string>{"a.tns"});
}

TEST_P(EveryModel, UploadOsChecksTheExtensionCaseSensitively) {
    nspire::Config config;
    // Both models get the same expected extension so that one table of cases fits them.
    config.info.os_extension = ".tco";
    // Two installs in a row: the calculator must not restart (leave the bus) after the first.
    config.restart_after_install = false;
    auto calculator = plug_model(config);
    // All four have the same contents, so one comparison serves for both installs below.
    for (const char* name : {"os.tco", "OS.TCO", "os.tcc", "os"}) write_file(local(name), "OS image");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        // Matched against the whole error output. The .+ stands for whatever the program calls the
        // calculator, and the dots of file names are escaped so that they match just a dot.
        std::string err_pattern;
    };
    const Case cases[] = {
        {{"upload-os", "OS.TCO"}, 1, "Error: .+ expects file of type \\.tco\nProvide --no-check-os to bypass this check\\.\n"},
        {{"upload-os", "os"}, 1, "Error: .+ expects file of type \\.tco\nProvide --no-check-os to bypass this check\\.\n"},
        {{"upload-os", "os.tcc"}, 1, "Error: .+ expects file of type \\.tco\nProvide --no-check-os to bypass this check\\.\n"},
        {{"upload-os", "missing.tco"}, 1, "Failed to open file: No such file or directory\n"},
        {{"upload-os", "os.tco"}, 0, "Upload OS os\\.tco\n"},
        {{"upload-os", "--no-check-os", "os.tcc"}, 0, "Warning: .+ expects file of type \\.tco\nUpload OS os\\.tcc\n"},
    };
    // A wrong extension ends the run with an error, and --no-check-os turns that error into a
    // warning. missing.tco has the right extension, so it gets past the check and fails when it is
    // opened.
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << result.err;
        EXPECT_THAT(result.err, ::testing::MatchesRegex(c.err_pattern)) << ::testing::PrintToString(c.args);
        if (c.exit_code == 0) {
            EXPECT_EQ(calculator.installed_os(), bytes_of("OS image"));
        }
    }
}

TEST_P(EveryModel, RefusedOsInstallFailsTheRun) {
    nspire::Config config;
    // The calculator itself turns the install down. The run has passed the local checks by then
    // and must report the failure, with nothing installed.
    config.os.refuse_request = 0xFF0D;
    auto calculator = plug_model(config);
    write_file(local("os.tco"), "OS image");

    const auto result = run({"upload-os", "os.tco"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, StartsWith("OS Upload failed: "));
    EXPECT_FALSE(calculator.installed_os());
}

TEST_F(CommandLine, WithoutATiNspireNothingIsFound) {
    struct Case {
        const char* what;
        std::optional<std::uint16_t> plugged_product;
    };
    const Case cases[] = {{"no device", std::nullopt}, {"a TI-89 Titanium alone", 0xE004}, {"another TI device", 0xE001}};
    for (const auto& c : cases) {
        // Kept so that the device can be unplugged at the end of the pass. Otherwise the next case
        // would run with the earlier device still present.
        calcsim::PluggedDevice* plugged = nullptr;
        if (c.plugged_product) {
            auto config = calcsim::echo_config(*c.plugged_product);
            // The low six bits of the product number serve as the address: 0xE004 gives 4 and
            // 0xE001 gives 1.
            config.address = static_cast<std::uint8_t>(*c.plugged_product & 0x3F);
            plugged = &testbed_.plug(config, calcsim::make_echo_model());
        }
        const auto result = run({"ls", "/"});
        EXPECT_EQ(result.exit_code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err, "Couldn't find any device\n") << c.what;
        if (plugged) plugged->unplug();
    }
}

TEST_F(CommandLine, TheFirstCalculatorInTheUsbListIsUsed) {
    auto first_config = nspire::cx_config();
    // Fixed, different addresses let the test tell later which of the two libusb lists first.
    first_config.usb.address = 2;
    auto second_config = nspire::cx2_config();
    second_config.usb.address = 3;
    auto one = plug(std::move(first_config));
    auto other = plug(std::move(second_config));
    one.add_folder("/one");
    other.add_folder("/other");

    // The order libusb lists them in, as the child will see it.
    std::uint8_t first_address = 0;
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // Stops at the first device with the wanted vendor number. Zero can mean "not found yet"
    // because the addresses plugged in are 2 and 3.
    for (ssize_t i = 0; i < count && first_address == 0; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == 0x0451)
            first_address = libusb_get_device_address(list[i]);
    }
    // A negative count is an error code, and then there is no list to free. The 1 also drops the
    // reference held on each device, which has to happen before libusb_exit.
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    // Checked after the cleanup, since a failing ASSERT leaves the test at once.
    ASSERT_NE(first_address, 0);

    const auto result = run({"ls", "/"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, first_address == 2 ? "one/\n" : "other/\n");
    // The calculator that was not chosen must not have received a single packet.
    EXPECT_TRUE((first_address == 2 ? other : one).received_packets().empty());
}

TEST_F(CommandLine, UploadNeedsTheCurrentFolderForRelativePaths) {
    // With a calculator present, the failure can't come from finding no device.
    plug(nspire::cx_config());
    // The shell enters this folder, removes it and then becomes the program through exec, which
    // keeps the removed folder as the current one. The word after the script is its $0, here the
    // program's path, and the exit code is the program's own.
    fs::create_directory(local("gone"));
    // The program starts in a folder that no longer exists.
    const auto result = testing::run_program(
        {{"/bin/sh", "-c", "cd gone && rmdir ../gone && exec \"$0\" upload a.tns /", TESSAREL_PROGRAM}, work(), {}});
    EXPECT_EQ(result.exit_code, 1);
    // a.tns was not written either, so this message also shows that the current folder is looked
    // up before the file is opened.
    EXPECT_EQ(result.err, "Couldn't get current directory: No such file or directory\n");
}

TEST_F(CommandLine, LicenseNeedsNoCalculator) {
    const auto result = run({"license"});
    EXPECT_EQ(result.exit_code, 0);
    // The notice follows the license directly, with nothing between them. EXPECT_TRUE avoids
    // printing both texts on a mismatch.
    EXPECT_TRUE(result.out == std::string(gpl_license_text()) + std::string(license_notice()));
    EXPECT_EQ(result.err, "");
}

TEST_F(CommandLine, WithoutASubcommandNothingHappensAndArgumentErrorsExitWithTwo) {
    // Plugged in so that silence without a subcommand is not just the result of having no device
    // to talk to.
    plug(nspire::cx_config());
    const auto nothing = run({});
    EXPECT_EQ(nothing.exit_code, 0);
    // Joined so that one check covers both streams.
    EXPECT_EQ(nothing.out + nothing.err, "");

    const auto wrong = run({"rename", "/a", "/b"});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_THAT(wrong.err, HasSubstr("USAGE:"));
}

TEST_F(CommandLine, OnATerminalTheBarIsDrawnInPlace) {
    auto calculator = plug(nspire::cx_config());
    calculator.add_folder("/docs");
    // 60000 bytes are 58.59 KiB (60000 / 1024 = 58.59375), the figure the finished bar must show
    // on both sides of its slash.
    write_file(local("a.tns"), std::string(60000, 'z'));

    const auto result = run({"upload", "a.tns", "/docs"}, true);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(calculator.file("/docs/a.tns")->content.size(), 60000u);

    // Redrawn from the line's start, at least once while running and once at the end.
    EXPECT_GE(std::ranges::count(result.err, '\r'), 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Upload a.tns"));
    EXPECT_THAT(result.err, HasSubstr("\x1b[32m"));  // the green spinner
    // The full bar has to come after the Ok message, and the output must close with a line feed so
    // that whatever the terminal shows next starts on its own line.
    EXPECT_THAT(result.err, ::testing::MatchesRegex(".*Upload /docs: Ok.*58\\.59 KiB/58\\.59 KiB.*\n"));
}

// As a person trying it would: the runner's calculators with their sample documents.
TEST(CommandLineUnderTheRunner, ListsAndDownloadsTheSampleDocuments) {
    // No testbed is made here: the runner supplies the calculator and starts the program named
    // after the "--". Fresh folders for each model keep the second pass from finding the first
    // one's download.
    for (const char* model : {"--nspire-cx", "--nspire-cx2"}) {
        TempFolder work;
        TempFolder logs;
        const std::map<std::string, std::string> environment{{"LOCALAPPDATA", logs.path().string()}};
        const auto listed = testing::run_program(
            {{CALCSIM_RUNNER, model, "--", TESSAREL_PROGRAM, "ls", "/documents"}, work.path(), environment});
        EXPECT_EQ(listed.exit_code, 0) << model << listed.err;
        // Compared exactly, so the order, the slash after the folder and the absence of other
        // entries are all checked.
        EXPECT_EQ(listed.out, "Examples/\nWelcome.tns\n") << model;

        const auto fetched = testing::run_program(
            {{CALCSIM_RUNNER, model, "--", TESSAREL_PROGRAM, "download", "/documents/Welcome.tns", "."}, work.path(),
             environment});
        EXPECT_EQ(fetched.exit_code, 0) << model << fetched.err;
        EXPECT_EQ(fetched.err, "Transfer completed\n") << model;
        // The sample's contents aren't repeated here, so a size above zero is what shows that data
        // arrived.
        EXPECT_GT(fs::file_size(work.path() / "Welcome.tns"), 0u) << model;
        EXPECT_TRUE(fs::is_empty(logs.path())) << model;
    }
}

}  // namespace
}  // namespace tessarel::cli
