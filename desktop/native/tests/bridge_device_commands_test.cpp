// The device commands invoked as the page invokes them, against simulated calculators.

#include <gtest/gtest.h>

#include <calcsim/nspire.hpp>
#include <calcsim/testbed.hpp>
#include <mutex>

#include "bridge/dispatcher.hpp"
#include "device/nspire_access.hpp"
#include "support/bridge_answers.hpp"
#include "support/captured_log.hpp"
#include "support/file_contents.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace tessarel::bridge;
using nlohmann::json;
using tessarel::testing::BridgeAnswer;

// Given to the simulated files and expected back unchanged in listings, where a folder made with
// date + 60 shows 1650000060.
constexpr std::uint32_t date = 1'650'000'000;

// Gives each test its own simulated bus, window and captured log. A test plugs calculators in,
// opens them by address and invokes commands by name; whatever was opened through open() is closed
// in TearDown, while the members are still alive. Members are built in the order they are
// declared, so the log and testbed must stay ahead of anything that logs or reaches libusb.
class DeviceCommands : public ::testing::Test {
protected:
    // Plugs a simulated calculator at bus 1, address `address`.
    calcsim::nspire::Calculator plug(calcsim::nspire::Config config, std::uint8_t address) {
        // Overrides whatever the configuration held, so that the device is found under the keys
        // that pair() builds.
        config.usb.bus = 1;
        config.usb.address = address;
        auto device = calcsim::nspire::make_device(std::move(config));
        // The testbed takes over the model, but the returned calculator still reaches its
        // contents: tests use it to add files and to look at the outcome.
        testbed_.plug(device.usb, std::move(device.model));
        return device.calculator;
    }

    // Invokes as the page does and waits for the answer.
    BridgeAnswer invoke(const std::string& name, json args) {
        // A new collector for each call, so the single answer waited for can only belong to this
        // command.
        tessarel::testing::BridgeAnswers answers;
        invoke_handler(Invocation{name, std::move(args), window_, answers.reply()});
        auto got = answers.wait_for(1);
        // If no answer came in time, an unresolved one is made up, so the test fails with readable
        // text instead of reading the front of an empty list.
        return got.empty() ? BridgeAnswer{false, "(no answer)", {}} : got.front();
    }

    // Adds the two device keys to the command's own arguments, which are taken by value so the
    // caller's copy stays unchanged.
    static json pair(std::uint8_t address, json more = json::object()) {
        more["busNumber"] = 1;
        more["address"] = address;
        return more;
    }

    // The simulated calculators go with the test: their connections first.
    void TearDown() override {
        // The answer is dropped because a test may already have closed the calculator itself.
        for (std::uint8_t address : opened_) (void)invoke("close_device", pair(address));
    }

    // Enumerates and opens the calculator at `address`.
    void open(std::uint8_t address) {
        // Noted before the checks, so TearDown attempts the close even if one of them fails. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        opened_.push_back(address);
        ASSERT_TRUE(invoke("enumerate", json::object()).resolved);
        auto opened = invoke("open_device", pair(address));
        ASSERT_TRUE(opened.resolved) << opened.json;
        EXPECT_EQ(json::parse(opened.json).at("os_extension"), open_os_extension_);
    }

    tessarel::testing::CapturedLog log_;  // before anything logs
    calcsim::Testbed testbed_;            // before anything opens libusb
    std::shared_ptr<tessarel::testing::RecordingWindow> window_ =
        std::make_shared<tessarel::testing::RecordingWindow>();
    // The extension that open() expects to be reported. A test must change it before opening a
    // calculator that has another one, such as ".tco2".
    std::string open_os_extension_ = ".tco";
    std::vector<std::uint8_t> opened_;
};

// Answers are compared as text, so the order of the keys counts. The calculator at address 3 is
// still plugged in during the second call, yet only the one at address 2 may be listed.
TEST_F(DeviceCommands, EnumerateAnswersTheCalculatorsItAdded) {
    plug(calcsim::nspire::cx2_config(), 3);
    auto first = invoke("enumerate", json::object());
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(first.json,
              R"([{"address":3,"busNumber":1,"isCxIi":true,"isTi89":false,"name":"TI-Nspire CX II","needsDrivers":false}])");
    // Only what this call added.
    plug(calcsim::nspire::cx_config(), 2);
    auto second = invoke("enumerate", json::object());
    EXPECT_TRUE(second.resolved);
    EXPECT_EQ(second.json,
              R"([{"address":2,"busNumber":1,"isCxIi":false,"isTi89":false,"name":"TI-Nspire CX","needsDrivers":false}])");
}

TEST_F(DeviceCommands, ListDirRoundTripOnBothModels) {
    struct Case {
        const char* model;
        calcsim::nspire::Config config;
        std::string os_extension;
    };
    auto cx2 = calcsim::nspire::cx2_config();
    cx2.info.os_extension = ".tco2";
    // Each row gets the next address, because the calculator from the row before stays plugged in
    // and open.
    std::uint8_t address = 2;
    for (const Case& c : {Case{"CX", calcsim::nspire::cx_config(), ".tco"}, Case{"CX II", cx2, ".tco2"}}) {
        SCOPED_TRACE(c.model);
        auto calculator = plug(c.config, address);
        calculator.add_file("/documents/Lesson 1.tns", calcsim::Bytes(1234, 7), date);
        calculator.add_folder("/documents/Physics", date + 60);
        open_os_extension_ = c.os_extension;
        open(address);
        auto listed = invoke("list_dir", pair(address, {{"path", "/documents"}}));
        EXPECT_TRUE(listed.resolved);
        // Entries carry the bare name, not the full path that was added. The file's size is its
        // 1234 bytes and a folder's is 0.
        EXPECT_EQ(listed.json, R"([{"date":1650000000,"isDir":false,"path":"Lesson 1.tns","size":1234},)"
                               R"({"date":1650000060,"isDir":true,"path":"Physics","size":0}])");
        ++address;
    }
}

TEST_F(DeviceCommands, FileCommandsChangeTheCalculator) {
    auto calculator = plug(calcsim::nspire::cx_config(), 2);
    calculator.add_file("/documents/a.tns", calcsim::Bytes{1, 2, 3, 4, 5}, date);
    open(2);
    tessarel::testing::TempFolder computer;
    tessarel::testing::write_file(computer.path() / "b.tns", "uploaded");
    const std::string folder = computer.path().string();

    struct Step {
        const char* command;
        json args;
    };
    // The steps build on each other and must keep this order. The copy goes into the new folder
    // and is moved out again, then b.tns is uploaded there and deleted, so the folder is empty
    // when delete_dir runs.
    for (const Step& step : {
             Step{"create_nspire_dir", {{"path", "/documents/new"}}},
             Step{"copy", {{"src", "/documents/a.tns"}, {"dest", "/documents/new/copy.tns"}}},
             Step{"move_file", {{"src", "/documents/new/copy.tns"}, {"dest", "/documents/moved.tns"}}},
             Step{"upload_file", {{"path", "/documents/new"}, {"src", folder + "/b.tns"}}},
             Step{"download_file", {{"path", {"/documents/a.tns", 5}}, {"dest", folder}}},
             Step{"delete_file", {{"path", "/documents/new/b.tns"}}},
             Step{"delete_dir", {{"path", "/documents/new"}}},
         }) {
        SCOPED_TRACE(step.command);
        auto answer = invoke(step.command, pair(2, step.args));
        EXPECT_TRUE(answer.resolved) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
    // These bytes have been through both the copy and the move, so either one damaging the content
    // would show here.
    EXPECT_EQ(calculator.file("/documents/moved.tns")->content, (calcsim::Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(calculator.has_folder("/documents/new"));
    // The download is given a folder, and the file appears in it under its own name.
    EXPECT_EQ(tessarel::testing::read_file(computer.path() / "a.tns"), "\x01\x02\x03\x04\x05");
    EXPECT_FALSE(window_->events_named("progress").empty());
}

// Two kinds of failure are mixed: missing or malformed arguments, which are refused with the
// command's name, and address 9, where nothing is plugged in. For that address list_dir and
// close_device give different texts.
TEST_F(DeviceCommands, CalculatorFailuresAndBadArgumentsAreRejectedWithTheirText) {
    plug(calcsim::nspire::cx_config(), 2);
    open(2);
    struct Case {
        const char* command;
        json args;
        std::string rejection;
    };
    for (const Case& c : {
             Case{"list_dir", pair(2), "invalid args for command `list_dir`: command list_dir missing required key path"},
             Case{"download_file", pair(2, {{"path", {"/documents/a.tns"}}, {"dest", "/tmp"}}),
                  "invalid args for command `download_file`: invalid length 1, expected a tuple of size 2"},
             Case{"list_dir", {{"busNumber", 1}, {"address", 9}, {"path", "/"}}, "Failed to find device"},
             Case{"close_device", {{"busNumber", 1}}, "invalid args for command `close_device`: command close_device "
                                                      "missing required key address"},
             Case{"close_device", {{"busNumber", 1}, {"address", 9}}, "Device lost"},
         }) {
        // The parentheses are needed: the command is a plain character pointer, and two of those
        // cannot be added.
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        auto answer = invoke(c.command, c.args);
        EXPECT_FALSE(answer.resolved);
        // A rejection is itself a JSON string, so the expected text is dumped too, which adds the
        // quotes and escapes.
        EXPECT_EQ(answer.json, json(c.rejection).dump());
    }
    // The rejected close touched nothing: the calculator is still open.
    EXPECT_TRUE(invoke("list_dir", pair(2, {{"path", "/"}})).resolved);
}

TEST_F(DeviceCommands, CloseDeviceIsAnsweredOnTheCallingThread) {
    plug(calcsim::nspire::cx_config(), 2);
    open(2);
    tessarel::testing::BridgeAnswers answers;
    invoke_handler(Invocation{"close_device", pair(2), window_, answers.reply()});
    // Takes only what has already arrived, without waiting. An answer sent later from another
    // thread would leave this empty and fail the size check.
    auto got = answers.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, "null");
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    // A closed calculator is told apart from one that was never found, which answers "Failed to
    // find device".
    EXPECT_EQ(invoke("list_dir", pair(2, {{"path", "/"}})).json, R"("Device closed")");
}

// Holds one calculator's connection lock to imitate a stuck request, then checks that the other
// still answers, that the stuck listing is rejected after about 20 seconds, and that it can still
// finish afterwards. The test therefore takes at least that long.
TEST_F(DeviceCommands, ACalculatorThatStopsAnsweringTimesOutWithoutHoldingUpAnother) {
    plug(calcsim::nspire::cx_config(), 2);
    plug(calcsim::nspire::cx2_config(), 3);
    open(2);
    open_os_extension_ = ".tco2";
    open(3);
    // A request that never lets go of the connection: the listing waits behind it.
    auto connection = tessarel::device::get_nspire({1, 2});
    ASSERT_TRUE(connection);
    // The listing for address 2 needs this same mutex, so it cannot proceed until the lock is
    // released near the end.
    std::unique_lock held((*connection)->mutex);

    tessarel::testing::BridgeAnswers stuck;
    // Has to return while the listing is blocked, since this thread holds the lock and would
    // otherwise wait for itself.
    invoke_handler(Invocation{"list_dir", pair(2, {{"path", "/"}}), window_, stuck.reply()});
    auto other = invoke("list_dir", pair(3, {{"path", "/"}}));
    EXPECT_TRUE(other.resolved) << other.json;
    // Also shows that the second calculator answered well before the first one's time ran out.
    EXPECT_TRUE(stuck.now().empty()) << "the other calculator waited for the stuck one";

    auto answer = stuck.wait_for(1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_FALSE(answer[0].resolved);
    EXPECT_EQ(answer[0].json, R"("The calculator is not responding. Unplug it and plug it back in.")");
    // The timeout is reported twice: as the rejection of the call and as one event to the window,
    // which names the calculator.
    auto errors = window_->events_named("deviceError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload.dump(),
              R"({"address":2,"busNumber":1,"message":"The calculator is not responding. Unplug it and plug it back in."})");
    EXPECT_TRUE(log_.wait_for(R"(list_dir 1:2 TIMED OUT, no answer after 20\.\d s)"));

    // Let go: the late listing still runs to its end and logs its own line.
    held.unlock();
    // The time runs from the original request, so it is over 20 seconds even though the listing
    // itself is short. Waiting for this line also lets the late work finish before the calculators
    // are taken down.
    EXPECT_TRUE(log_.wait_for(R"(list_dir 1:2 ok after 2\d\.\d s)"));
}

}  // namespace
