// `enumerate` against the simulated bus: additions, gone entries, calculators
// needing a driver, and calculators it can't identify.
#include "device/enumerate.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calcsim/testbed.hpp"
#include "device/device_registry.hpp"
#include "device/probe.hpp"
#include "support/captured_output.hpp"
#include "support/recording_window.hpp"
#include "support/simulated_bus.hpp"

namespace tessarel::device {
namespace {

using testing::bare_calculator;
using testing::find_device;
using testing::LogCapture;
using testing::RecordingWindow;

// Gives each test its own simulated bus and window. The tests look into the registry that
// `enumerate` fills through `device_registry()`, so they can also plant or alter entries between
// calls.
class Enumerate : public ::testing::Test {
protected:
    LogCapture log;            // before the first log line
    calcsim::Testbed testbed;  // before libusb's first use
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

    std::vector<Device> enumerate_sorted() {
        auto added = enumerate(window);
        EXPECT_TRUE(added) << added.error();
        if (!added) return {};
        // Sorting by address makes the comparison independent of the order in which the bus
        // reports its devices.
        std::ranges::sort(*added, {}, [](const Device& d) { return d.address; });
        return *added;
    }

    // Works on its own copy, for logs whose line order the tests don't fix.
    static std::vector<std::string> sorted(std::vector<std::string> lines) {
        std::ranges::sort(lines);
        return lines;
    }
};

TEST_F(Enumerate, AddsTheCalculatorsOnceAndASecondCallFindsNothingNew) {
    testbed.plug(bare_calculator(2, 0xE012, "TI-Nspire CX"), calcsim::make_echo_model());
    testbed.plug(bare_calculator(3, 0xE022, "TI-Nspire CX II"), calcsim::make_echo_model());
    testbed.plug(bare_calculator(4, 0xE004, "TI-89 Titanium"), calcsim::make_echo_model());
    // Both the vendor and the product id are foreign, so the mouse must be missing from the
    // result, the log and the registry.
    auto mouse = bare_calculator(5, 0xC077, "Mouse");
    mouse.vendor_id = 0x046D;
    testbed.plug(mouse, calcsim::make_echo_model());

    LogCapture captured;
    // The names are the devices' own strings: product 0xE012 alone would give "TI-Nspire", not
    // "TI-Nspire CX".
    EXPECT_EQ(enumerate_sorted(), (std::vector<Device>{
                                      {1, 2, "TI-Nspire CX", false, false, false},
                                      {1, 3, "TI-Nspire CX II", true, false, false},
                                      {1, 4, "TI-89 Titanium", false, true, false},
                                  }));
    EXPECT_EQ(sorted(captured.messages()), (std::vector<std::string>{
                                               "calculator 1:2 found: PID e012, TI-Nspire CX",
                                               "calculator 1:3 found: PID e022, TI-Nspire CX II",
                                               "calculator 1:4 found: PID e004, TI-89 Titanium",
                                           }));
    EXPECT_EQ(device_registry().read([](const DeviceMap& entries) { return entries.size(); }), 3u);

    LogCapture second;
    // The result holds only what this call added, so known calculators don't appear again, and
    // they aren't logged a second time.
    EXPECT_EQ(enumerate_sorted(), std::vector<Device>{});
    EXPECT_EQ(second.messages(), std::vector<std::string>{});
    EXPECT_TRUE(window->events().empty());
}

TEST_F(Enumerate, AnEntryWhoseCalculatorLeftIsRemovedWithALineAndAnEvent) {
    calcsim::PluggedDevice& leaving = testbed.plug(bare_calculator(2, 0xE012, "A"), calcsim::make_echo_model());
    testbed.plug(bare_calculator(3, 0xE012, "B"), calcsim::make_echo_model());
    // Both entries must be registered before one calculator leaves; otherwise the removal below
    // would prove nothing.
    ASSERT_EQ(enumerate_sorted().size(), 2u);
    // Open entries go too; their connection closes with them.
    auto connection = std::make_shared<LockedTi89>();
    std::weak_ptr<LockedTi89> closed = connection;
    // The share is moved in, so the registry's entry is the sole owner. A copy left in the test
    // would keep `closed` from expiring.
    device_registry().replace_state(DevId{1, 2}, Ti89Open{{}, std::move(connection)});

    leaving.unplug();
    // If address 2 were still on the bus during the next call, its entry would rightly stay.
    ASSERT_TRUE(testing::wait_until_gone(2));
    LogCapture captured;
    // A removal doesn't show in the result; it is reported through the log and the window's event
    // instead.
    EXPECT_EQ(enumerate_sorted(), std::vector<Device>{});
    EXPECT_EQ(captured.messages(), std::vector<std::string>{"calculator 1:2 gone"});
    auto events = window->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "removeDevice");
    EXPECT_EQ(events[0].payload, (nlohmann::json{{"busNumber", 1}, {"address", 2}}));
    EXPECT_FALSE(device_registry().contains(DevId{1, 2}));
    EXPECT_TRUE(device_registry().contains(DevId{1, 3}));
    // The weak pointer has expired, so the call kept no share of the connection after taking the
    // entry out.
    EXPECT_TRUE(closed.expired());
}

// A calculator that needed a driver gets a fresh probe from every call.
TEST_F(Enumerate, ANeedsDriverEntryIsDroppedSilentlyAndProbedAgain) {
    testbed.plug(bare_calculator(2, 0xE022, "TI-Nspire CX II"), calcsim::make_echo_model());
    usb::DeviceRef device = find_device(2);
    ASSERT_TRUE(device);
    // The entry is made by the real classifier, with logging off so that the setup adds no line.
    // The simulated calculator itself can be opened, so the next probe succeeds.
    auto needing = classify_probe_failure(device, DevId{1, 2}, 0xE022, usb::UsbError::NotSupported, false);
    ASSERT_TRUE(needing);
    device_registry().insert(needing->id, std::move(needing->entry));

    for (int call = 0; call < 2; ++call) {
        LogCapture captured;
        // The calculator counts as newly added although its id was already registered, and the
        // last flag is now false.
        EXPECT_EQ(enumerate_sorted(), (std::vector<Device>{{1, 2, "TI-Nspire CX II", true, false, false}}));
        // Only the "found" line may appear: dropping the old entry must not log "gone" as it does
        // for a calculator that left.
        EXPECT_EQ(captured.messages(), std::vector<std::string>{"calculator 1:2 found: PID e022, TI-Nspire CX II"});
        if (call == 0) {
            // Put the needs-driver entry back: it is replaced again, still without an event.
            auto again = classify_probe_failure(device, DevId{1, 2}, 0xE022, usb::UsbError::NotSupported, false);
            ASSERT_TRUE(again);
            device_registry().insert(again->id, std::move(again->entry));
        }
    }
    EXPECT_TRUE(window->events().empty());
    EXPECT_FALSE(device_registry().read([](const DeviceMap& entries) { return entries.at(DevId{1, 2}).needs_driver; }));
}

TEST_F(Enumerate, ABusyCalculatorIsListedAndOneItCantReadIsLeftOutEachTime) {
    auto held = bare_calculator(2, 0xE012, "TI-Nspire CX");
    // Refused access is classified as busy. The name can't be read from the device then, so the
    // entry is listed as "TI-Nspire", the model name for 0xE012.
    held.open_access_denied = true;
    testbed.plug(held, calcsim::make_echo_model());
    auto unnamed = bare_calculator(3, 0xE012, "TI-Nspire CX");
    // In USB a string index of 0 means there is no such string, and libusb answers a request for
    // it with an invalid-parameter error.
    unnamed.product_index = 0;
    testbed.plug(unnamed, calcsim::make_echo_model());

    LogCapture captured;
    EXPECT_EQ(enumerate_sorted(), (std::vector<Device>{{1, 2, "TI-Nspire", false, false, false}}));
    // The busy calculator gives two lines, one for the failed read and one for being added; the
    // other gives only the failure.
    EXPECT_EQ(sorted(captured.messages()),
              (std::vector<std::string>{
                  "calculator 1:2 PID e012: can't read it (Access denied (insufficient permissions)), busy",
                  "calculator 1:2 found: PID e012, TI-Nspire",
                  "calculator 1:3 PID e012: can't read it (Invalid parameter)",
              }));

    LogCapture second;
    EXPECT_EQ(enumerate_sorted(), std::vector<Device>{});
    // The busy calculator is registered by now and stays silent. The one without a name never got
    // an entry, so it is tried and logged again.
    EXPECT_EQ(second.messages(), std::vector<std::string>{"calculator 1:3 PID e012: can't read it (Invalid parameter)"});
}

}  // namespace
}  // namespace tessarel::device
