// The watchers against the simulated bus: hot-plug arrivals and departures,
// the liveness checker, and the polling watcher's rules.
#include "device/watchers.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calcsim/nspire.hpp"
#include "calcsim/testbed.hpp"
#include "device/device_registry.hpp"
#include "device/enumerate.hpp"
#include "device/liveness_checker.hpp"
#include "device/polling_watcher.hpp"
#include "device/probe.hpp"
#include "support/captured_output.hpp"
#include "support/recording_window.hpp"
#include "support/simulated_bus.hpp"

namespace tessarel::device {
namespace {

using namespace std::chrono_literals;
using testing::bare_calculator;
using testing::find_device;
using testing::LogCapture;
using testing::RecordingWindow;
using testing::StreamCapture;
using testing::wait_until_gone;
using usb::UsbError;

using Lines = std::vector<std::string>;

// Taking a Device by value lets the tests write its fields in braces: bus, address, name, then the
// flags that are set below for a CX II, for a TI-89 and for a missing driver.
nlohmann::json device_json(Device device) { return device; }
// The simulated calculators all appear on bus 1, so the address alone tells them apart.
nlohmann::json id_json(std::uint8_t address) { return DevId{1, address}; }

std::vector<std::string> event_names(const RecordingWindow& window) {
    std::vector<std::string> names;
    for (const auto& event : window.events()) names.push_back(event.name);
    return names;
}

// Members are destroyed in reverse order, so the watcher threads stop while the window, the
// simulated bus and the log capture still exist. Keep the declarations in this order.
class Watchers : public ::testing::Test {
protected:
    LogCapture log;            // before the first log line
    calcsim::Testbed testbed;  // before libusb's first use
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::optional<WatcherThreads> watchers;  // stopped before the testbed goes

    // Makes an entry that counts as open without opening the device: the LockedTi89 is
    // default-made and only the DeviceRef points at the bus. That is enough for the liveness
    // checker, which uses a handle of its own.
    static DeviceEntry open_placeholder(usb::DeviceRef device) {
        return DeviceEntry{"TI-89 Titanium", Ti89Open{{}, std::make_shared<LockedTi89>()}, std::move(device), false};
    }

    // The testbed owns the plugged device; this only points at it. A null connection means that
    // opening failed, so tests assert on it before going on.
    struct OpenNspire {
        calcsim::PluggedDevice* plugged = nullptr;
        calcsim::nspire::Calculator calculator{nullptr};
        SharedNspire connection;
    };

    // A simulated TI-Nspire CX at `address`, opened the way open_device does it
    // and stored as the registry's NspireOpen entry.
    OpenNspire plug_open_nspire(std::uint8_t address) {
        auto config = calcsim::nspire::cx_config();
        config.usb.address = address;
        auto simulated = calcsim::nspire::make_device(config);
        OpenNspire opened;
        // The calculator is taken out before the model is moved into the testbed, so the test can
        // still change its faults once it is plugged in.
        opened.calculator = simulated.calculator;
        opened.plugged = &testbed.plug(simulated.usb, std::move(simulated.model));

        usb::DeviceRef device = find_device(address);
        auto handle = usb::DeviceHandle::open(device);
        EXPECT_TRUE(handle);
        // ASSERT macros can't be used in a function that returns a value, so each failure is
        // recorded by EXPECT and then returns early with a null connection.
        if (!handle) return opened;
        auto calc = vorpa::CalcHandle::create(std::move(*handle));
        EXPECT_TRUE(calc) << calc.error().message();
        if (!calc) return opened;
        // The information has to be read before the handle is moved into the shared connection
        // below.
        auto info = calc->info();
        EXPECT_TRUE(info) << info.error().message();
        if (!info) return opened;
        opened.connection = std::make_shared<NspireConnection>(std::move(*calc));
        // The registry entry and the test share one connection, so a test that locks its mutex
        // blocks whoever reaches the calculator through the registry.
        device_registry().insert(DevId{1, address},
                                 DeviceEntry{"TI-Nspire CX", NspireOpen{*info, opened.connection}, device, false});
        return opened;
    }

    // Waits `settle` after the first `removeDevice` for any more.
    void expect_one_removal(std::uint8_t address, std::chrono::milliseconds settle) {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(window->wait_for("removeDevice", 1, 3s));
        std::this_thread::sleep_for(settle);
        auto removed = window->events_named("removeDevice");
        // Checked after the settling time, so a second watcher reporting the same departure late
        // is caught as a duplicate.
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].payload, id_json(address));
        EXPECT_FALSE(device_registry().contains(DevId{1, address}));
    }
};

// A request that holds the connection while the calculator stays silent.
class LongTransfer {
public:
    LongTransfer(SharedNspire connection, calcsim::nspire::Calculator& calculator) {
        // With the file service silent, the directory listing below stays pending instead of
        // finishing at once.
        calcsim::nspire::Faults faults;
        faults.on_packet.push_back({1, calcsim::nspire::kFileService, calcsim::nspire::Silence{}});
        calculator.set_faults(faults);
        // The thread starts in the constructor body, when the two atomics declared after it are
        // already initialised.
        thread_ = std::thread([this, connection = std::move(connection)] {
            // Held until list_dir returns, so the whole pending request blocks other users of the
            // connection.
            std::lock_guard lock(connection->mutex);
            // Set only once the lock is held; the constructor waits for it, so a test goes on with
            // the connection surely taken.
            started_ = true;
            result_ = connection->handle.list_dir("/documents").has_value();
        });
        while (!started_) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);  // let its transfer reach the calculator
    }
    // Blocks until list_dir returns. The tests unplug the calculator while this object is alive,
    // and the members the thread writes to outlive it because of the join.
    ~LongTransfer() { thread_.join(); }

private:
    std::thread thread_;
    std::atomic<bool> started_ = false;
    std::atomic<bool> result_ = false;
};

// ---- hot-plug path

TEST_F(Watchers, HotPlugAnnouncesArrivalsAndDeparturesWithoutLogLines) {
    watchers.emplace(window, BusWatch::HotPlug);
    // Plugged in first, so that if another vendor's device were announced, it would upset the
    // first addDevice checked below.
    auto foreign = bare_calculator(5, 0xE012, "Not ours");
    foreign.vendor_id = 0x1234;
    testbed.plug(foreign, calcsim::make_echo_model());
    calcsim::PluggedDevice& cx2 =
        testbed.plug(bare_calculator(2, 0xE022, "TI-Nspire CX II"), calcsim::make_echo_model());
    // Waiting before the next plug fixes the order of the two events, which are then compared by
    // index.
    ASSERT_TRUE(window->wait_for("addDevice", 1, 5s));
    testbed.plug(bare_calculator(3, 0xE004, "TI-89 Titanium"), calcsim::make_echo_model());
    ASSERT_TRUE(window->wait_for("addDevice", 2, 5s));

    auto added = window->events_named("addDevice");
    EXPECT_EQ(added[0].payload, device_json({1, 2, "TI-Nspire CX II", true, false, false}));
    EXPECT_EQ(added[1].payload, device_json({1, 3, "TI-89 Titanium", false, true, false}));
    EXPECT_TRUE(device_registry().contains(DevId{1, 2}));
    EXPECT_TRUE(device_registry().contains(DevId{1, 3}));

    cx2.unplug();
    ASSERT_TRUE(window->wait_for("removeDevice", 1, 5s));
    EXPECT_EQ(window->events_named("removeDevice")[0].payload, id_json(2));
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));
    EXPECT_EQ(event_names(*window), (Lines{"addDevice", "addDevice", "removeDevice"}));
    // The same arrivals and departures do produce log lines under the polling watcher.
    EXPECT_EQ(log.messages(), Lines{});
}

TEST_F(Watchers, HotPlugArrivalReplacingAnEntryAnnouncesTheRemovalFirst) {
    watchers.emplace(window, BusWatch::HotPlug);
    // Puts an entry with no device behind it under the key the calculator is about to take, as if
    // its departure had been missed.
    device_registry().insert(DevId{1, 2}, DeviceEntry{"stale", NotOpen{}, {}, false});
    testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    ASSERT_TRUE(window->wait_for("addDevice", 1, 5s));
    // The window has to drop the stale device before it learns of the new one, since both carry
    // the same bus number and address.
    EXPECT_EQ(event_names(*window), (Lines{"removeDevice", "addDevice"}));
    EXPECT_EQ(device_registry().read([](const DeviceMap& entries) { return entries.at(DevId{1, 2}).name; }),
              "TI-Nspire CX");
}

TEST_F(Watchers, HotPlugRetriesABusyCalculatorEvery250Ms) {
    // Atomic because the probe counts it down on a watcher thread.
    std::atomic<int> busy_answers = 3;
    watchers.emplace(window, BusWatch::HotPlug, [&](usb::DeviceRef device, bool log) -> ProbeResult {
        // The decrement comes after the comparison: the values 3, 2 and 1 answer busy, and the
        // fourth call sees 0 and probes for real.
        if (busy_answers-- > 0) return std::unexpected(UsbError::Busy);
        return probe_device(std::move(device), log);
    });
    std::string printed;
    std::chrono::steady_clock::duration took{};
    {
        StreamCapture out(STDOUT_FILENO);
        const auto start = std::chrono::steady_clock::now();
        testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
        // The result is not checked here; a timeout shows up in the addDevice count at the end.
        window->wait_for("addDevice", 1, 5s);
        took = std::chrono::steady_clock::now() - start;
        printed = out.text();
    }
    EXPECT_EQ(printed, "busy\nbusy\nbusy\n");
    // Three busy answers with a 250 ms wait after each add up to at least 750 ms.
    EXPECT_GE(took, 750ms);
    EXPECT_EQ(window->events_named("addDevice").size(), 1u);
}

TEST_F(Watchers, HotPlugArrivalThatCantBeIdentifiedIsReportedOnStandardError) {
    watchers.emplace(window, BusWatch::HotPlug);
    auto unnamed = bare_calculator(2, 0xE012, "TI-Nspire CX");
    // In USB, string index 0 means that there is no string, and libusb refuses to read it with the
    // invalid parameter error expected below.
    unnamed.product_index = 0;
    std::string errors;
    {
        StreamCapture err(STDERR_FILENO);
        testbed.plug(unnamed, calcsim::make_echo_model());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // A failed arrival sends no event to wait for, so the captured text is polled. The leading
        // newline requires the message to stand on a line of its own.
        while (err.text().find("\nInvalid parameter\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        errors = err.text();
    }
    EXPECT_NE(errors.find("\nInvalid parameter\n"), std::string::npos) << errors;
    EXPECT_EQ(log.messages(), Lines{"calculator 1:2 PID e012: can't read it (Invalid parameter)"});
    EXPECT_TRUE(window->events().empty());
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));
}

// The page-load hook calls the start on every load; only the first starts anything.
TEST_F(Watchers, ASecondStartStartsNothing) {
    // A second window stands for the reloaded page; it must stay without events, because the
    // watchers keep the window from the first start.
    auto reloaded = std::make_shared<RecordingWindow>();
    start_watchers(window);
    start_watchers(reloaded);
    testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    ASSERT_TRUE(window->wait_for("addDevice", 1, 5s));
    std::this_thread::sleep_for(500ms);  // room for a second arrival thread
    EXPECT_EQ(event_names(*window), Lines{"addDevice"});
    EXPECT_TRUE(reloaded->events().empty());
}

// ---- liveness checker

TEST_F(Watchers, LivenessChecksOpenCalculatorsOnlyAndRemovesAGoneOneOnce) {
    OpenNspire open = plug_open_nspire(2);
    ASSERT_TRUE(open.connection);
    calcsim::PluggedDevice& closed =
        testbed.plug(bare_calculator(3, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    ASSERT_TRUE(enumerate(window));  // 1:3 joins, not open
    // Begins after the set-up, so only the lines of the passes are compared.
    LogCapture captured;

    LivenessChecker checker(window);
    // The first pass finds both calculators present and lets the checker open its own handle on
    // the open one.
    checker.pass();
    closed.unplug();
    // The closed calculator is gone from the bus before the later passes, so its entry surviving
    // them shows that the checker ignored it.
    ASSERT_TRUE(wait_until_gone(3));
    {
        // The transfer holds the connection's mutex, so the checker has to notice the loss without
        // waiting for that lock.
        LongTransfer waiting(open.connection, open.calculator);
        open.plugged->unplug();
        checker.pass();
        // A second pass over the same loss must add neither a line nor an event.
        checker.pass();
    }
    EXPECT_EQ(captured.messages(), Lines{"calculator 1:2 unplugged"});
    EXPECT_EQ(event_names(*window), Lines{"removeDevice"});
    EXPECT_EQ(window->events()[0].payload, id_json(2));
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));
    EXPECT_TRUE(device_registry().contains(DevId{1, 3}));  // not open: for the bus watchers to notice
}

// A key taken over by another device between two passes: the checker's
// handle on the old device must not count against the new one.
TEST_F(Watchers, LivenessKeepsANewDeviceAtAnOldKey) {
    calcsim::PluggedDevice& old_device =
        testbed.plug(bare_calculator(2, 0xE004, "TI-89 Titanium"), calcsim::make_echo_model());
    device_registry().insert(DevId{1, 2}, open_placeholder(find_device(2)));
    LivenessChecker checker(window);
    // Gives the checker a handle on the old device, which goes stale when that device is
    // unplugged.
    checker.pass();

    old_device.unplug();
    ASSERT_TRUE(wait_until_gone(2));
    calcsim::PluggedDevice& new_device =
        testbed.plug(bare_calculator(2, 0xE004, "TI-89 Titanium"), calcsim::make_echo_model());
    usb::DeviceRef replacement;
    // The new device may take a moment to be listed, so look for it every 10 ms for up to five
    // seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !replacement && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        replacement = find_device(2);
    ASSERT_TRUE(replacement);
    // Replaces the entry under the same key, which now refers to the new device while the checker
    // still knows the old one.
    device_registry().insert(DevId{1, 2}, open_placeholder(replacement));

    // The stale handle would report a lost device; the entry must survive because its device is no
    // longer the one that handle belongs to.
    checker.pass();
    EXPECT_TRUE(device_registry().contains(DevId{1, 2}));
    EXPECT_TRUE(window->events().empty());

    new_device.unplug();
    // The checker has to be following the new device by now, otherwise this loss would go
    // unnoticed.
    checker.pass();
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));
    EXPECT_EQ(event_names(*window), Lines{"removeDevice"});
}

TEST_F(Watchers, UnpluggingAnOpenCalculatorDuringATransferGivesOneLineAndOneEventWithinASecond) {
    OpenNspire open = plug_open_nspire(2);
    ASSERT_TRUE(open.connection);
    watchers.emplace(window, BusWatch::Polling);
    std::this_thread::sleep_for(1500ms);  // a pass has opened the checker's own handle
    LogCapture captured;
    {
        LongTransfer waiting(open.connection, open.calculator);
        open.plugged->unplug();
        // The liveness checker and the polling watcher can both notice this departure, so the
        // extra 1200 ms leave time for a second report.
        expect_one_removal(2, 1200ms);
    }
    EXPECT_EQ(captured.messages(), Lines{"calculator 1:2 unplugged"});
}

// On the hot-plug path the departure handler may remove the entry first,
// without a line.
TEST_F(Watchers, UnpluggingAnOpenCalculatorUnderHotPlugGivesOneEvent) {
    OpenNspire open = plug_open_nspire(2);
    ASSERT_TRUE(open.connection);
    watchers.emplace(window, BusWatch::HotPlug);
    std::this_thread::sleep_for(1500ms);
    // Lives to the end of the test, so the connection is still locked or just failing while the
    // removal is checked.
    LongTransfer waiting(open.connection, open.calculator);
    open.plugged->unplug();
    expect_one_removal(2, 1200ms);
}

// ---- polling watcher

class Polling : public Watchers {
protected:
    // The watcher's clock reads start plus elapsed, so time moves only when a test changes
    // elapsed, and the polling intervals can be checked without waiting.
    PollingWatcher::Clock::time_point start = PollingWatcher::Clock::now();
    std::chrono::seconds elapsed{0};

    // Started the way the watcher threads start it: with libusb ready.
    PollingWatcher make_watcher(ProbeFn probe = probe_device) {
        EXPECT_TRUE(usb::init_default_context());
        // The clock captures this fixture, not a fixed time, so each reading sees the current
        // value of elapsed. The watcher must not outlive the fixture.
        return PollingWatcher(window, std::move(probe), [this] { return start + elapsed; });
    }

    // Ticks once at each whole second after the last tick, up to `until`.
    void tick_until(PollingWatcher& watcher, int until) {
        // The position carries over between calls: after tick_until(watcher, 3), a call with 4
        // ticks once, at second 4.
        for (; next_tick <= until; ++next_tick) {
            elapsed = std::chrono::seconds(next_tick);
            watcher.tick();
        }
    }

    // The first second not yet ticked. Starting at 0, tick_until(watcher, 0) makes exactly one
    // tick.
    int next_tick = 0;
};

TEST_F(Polling, ACalculatorNeedingADriverIsAddedAfterFourSecondsOthersAtOnce) {
    testbed.plug(bare_calculator(2, 0xE022, "TI-Nspire CX II"), calcsim::make_echo_model());
    testbed.plug(bare_calculator(3, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    PollingWatcher watcher = make_watcher([](usb::DeviceRef device, bool log) -> ProbeResult {
        if (device.address() != 2) return probe_device(std::move(device), log);
        // Turns the failure into an entry marked as needing a driver instead of an error. Only
        // address 2 goes this way; the other calculator is really probed.
        return classify_probe_failure(device, dev_id_of(device), 0xE022, UsbError::NotSupported, log);
    });

    tick_until(watcher, 0);
    EXPECT_EQ(log.messages(), Lines{"calculator 1:3 plugged in: TI-Nspire CX"});
    EXPECT_EQ(window->events_named("addDevice").at(0).payload, device_json({1, 3, "TI-Nspire CX", false, false, false}));

    // Seconds 1 to 3 are still within the four-second wait, so the calculator is neither announced
    // nor registered.
    tick_until(watcher, 3);
    EXPECT_EQ(window->events().size(), 1u);
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));

    tick_until(watcher, 4);
    EXPECT_EQ(log.messages(),
              (Lines{"calculator 1:3 plugged in: TI-Nspire CX",
                     "calculator 1:2 PID e022: can't read it (Operation not supported or unimplemented on this "
                     "platform), needs a driver",
                     "calculator 1:2 plugged in: TI-Nspire CX II, needs a driver"}));
    ASSERT_EQ(window->events().size(), 2u);
    EXPECT_EQ(window->events()[1].payload, device_json({1, 2, "TI-Nspire CX II", true, false, true}));

    // Re-checks see it still needing a driver: nothing changes.
    tick_until(watcher, 10);
    EXPECT_EQ(window->events().size(), 2u);
    EXPECT_EQ(log.messages().size(), 3u);
}

// One call of the probe: the fake second at which it came and the log flag it was given.
struct Attempt {
    int second;
    bool log;
};

TEST_F(Polling, AFailingCalculatorIsTriedEveryTenSecondsAndEachNewTextLoggedOnce) {
    testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    // One answer per attempt; the empty one at the end lets the real probe succeed.
    const std::vector<std::optional<UsbError>> answers = {UsbError::Busy, UsbError::InvalidParam,
                                                          UsbError::InvalidParam, UsbError::Io, std::nullopt};
    std::vector<Attempt> attempts;
    PollingWatcher watcher = make_watcher([&](usb::DeviceRef device, bool log) -> ProbeResult {
        // at() throws on a sixth attempt, so probing again after the success would not pass
        // quietly.
        const auto answer = answers.at(attempts.size());
        attempts.push_back({static_cast<int>(elapsed.count()), log});
        if (answer) return std::unexpected(*answer);
        return probe_device(std::move(device), log);
    });

    // Busy at 0 is retried at 1. The failure at 1 puts the next tries at 11, 21 and 31, where the
    // real probe succeeds.
    tick_until(watcher, 40);
    // Busy is no failure: the next tick tries again.
    const std::vector<std::pair<int, bool>> expected = {{0, false}, {1, false}, {11, true}, {21, true}, {31, true}};
    std::vector<std::pair<int, bool>> seen;
    // Attempt has no comparison operator, so the attempts are copied into pairs, which do.
    for (const auto& a : attempts) seen.emplace_back(a.second, a.log);
    EXPECT_EQ(seen, expected);
    // Two invalid parameter failures in a row give one line; the different input/output error
    // gives a second.
    EXPECT_EQ(log.messages(), (Lines{"calculator 1:2 could not be added (Invalid parameter)",
                                     "calculator 1:2 could not be added (Input/Output Error)",
                                     "calculator 1:2 plugged in: TI-Nspire CX"}));
    EXPECT_EQ(event_names(*window), Lines{"addDevice"});
}

TEST_F(Polling, ACalculatorWhoseDriverWasSwitchedIsReaddedAtTheReCheck) {
    testbed.plug(bare_calculator(2, 0xE022, "TI-Nspire CX II"), calcsim::make_echo_model());
    usb::DeviceRef device = find_device(2);
    // Builds the entry as if the driver were still missing. The false keeps this step from
    // logging, as the log is compared in full later.
    auto needing = classify_probe_failure(device, DevId{1, 2}, 0xE022, UsbError::NotSupported, false);
    ASSERT_TRUE(needing);
    device_registry().insert(needing->id, std::move(needing->entry));
    // Uses the real probe, which succeeds on this calculator: the driver counts as switched from
    // the start.
    PollingWatcher watcher = make_watcher();

    tick_until(watcher, 2);
    EXPECT_TRUE(window->events().empty());
    // The re-check falls on second 3. The entry is removed and added again, so the window receives
    // the cleared driver flag.
    tick_until(watcher, 3);
    EXPECT_EQ(log.messages(), (Lines{"calculator 1:2 can be used now", "calculator 1:2 plugged in: TI-Nspire CX II"}));
    EXPECT_EQ(event_names(*window), (Lines{"removeDevice", "addDevice"}));
    EXPECT_EQ(window->events()[1].payload, device_json({1, 2, "TI-Nspire CX II", true, false, false}));
}

TEST_F(Polling, ACalculatorLeavingTheBusIsRemovedWithALine) {
    calcsim::PluggedDevice& plugged =
        testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    PollingWatcher watcher = make_watcher();
    tick_until(watcher, 0);
    plugged.unplug();
    // Wait until the device has left the bus list, otherwise a tick could still find it there.
    ASSERT_TRUE(wait_until_gone(2));
    tick_until(watcher, 1);
    // One tick more than the first after the loss, to show that it is reported just once.
    tick_until(watcher, 2);
    EXPECT_EQ(log.messages(), (Lines{"calculator 1:2 plugged in: TI-Nspire CX", "calculator 1:2 unplugged"}));
    EXPECT_EQ(event_names(*window), (Lines{"addDevice", "removeDevice"}));
    EXPECT_EQ(window->events()[1].payload, id_json(2));
}

// The whole polling path, in real time.
TEST_F(Polling, TheForcedPollingWatcherFollowsTheBus) {
    // Forces polling even where hot-plug is available. The watcher runs on its own threads and the
    // real clock here, hence the waits of up to three seconds.
    watchers.emplace(window, BusWatch::Polling);
    calcsim::PluggedDevice& plugged =
        testbed.plug(bare_calculator(2, 0xE004, "TI-89 Titanium"), calcsim::make_echo_model());
    ASSERT_TRUE(window->wait_for("addDevice", 1, 3s));
    EXPECT_EQ(window->events()[0].payload, device_json({1, 2, "TI-89 Titanium", false, true, false}));
    plugged.unplug();
    ASSERT_TRUE(window->wait_for("removeDevice", 1, 3s));
    EXPECT_EQ(log.messages(), (Lines{"calculator 1:2 plugged in: TI-89 Titanium", "calculator 1:2 unplugged"}));
}

}  // namespace
}  // namespace tessarel::device
