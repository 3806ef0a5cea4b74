// The registry, its records and their JSON forms, the product rules, and how
// a failed probe is classified.
#include "device/device_registry.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "calcsim/echo.hpp"
#include "calcsim/testbed.hpp"
#include "device/device.hpp"
#include "device/enumerate.hpp"
#include "device/probe.hpp"
#include "support/captured_output.hpp"

namespace tessarel::device {
namespace {

using testing::LogCapture;
using usb::UsbError;

TEST(DeviceProducts, ExactlyTheThreeCalculatorsAreSupported) {
    std::set<unsigned> supported;
    // The counter is wider than 16 bits so that the loop can end; a uint16_t would wrap from
    // 0xFFFF to 0. Trying every id also catches one that is accepted by mistake.
    for (unsigned id = 0; id <= 0xFFFF; ++id)
        if (is_supported_product(static_cast<std::uint16_t>(id))) supported.insert(id);
    EXPECT_EQ(supported, (std::set<unsigned>{0xE004, 0xE012, 0xE022}));

    // Vendor and product must both match: the same product id under 0x0452 is refused.
    libusb_device_descriptor descriptor{};
    descriptor.idProduct = 0xE012;
    descriptor.idVendor = 0x0451;
    EXPECT_TRUE(is_supported_calculator(descriptor));
    descriptor.idVendor = 0x0452;
    EXPECT_FALSE(is_supported_calculator(descriptor));
}

TEST(DeviceProducts, ModelNames) {
    // A name is given even for ids outside the supported set: 0xE005 and 0 both fall back to
    // "TI-Nspire".
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0xE004, "TI-89 Titanium"}, {0xE012, "TI-Nspire"}, {0xE022, "TI-Nspire CX II"},
        {0xE005, "TI-Nspire"},      {0x0000, "TI-Nspire"},
    };
    for (auto [product, name] : cases) EXPECT_EQ(model_name(product), name) << std::hex << product;
}

TEST(DeviceJson, KeysComeOutSorted) {
    // nlohmann::json keeps object keys in a sorted map, so "address" comes before "busNumber"
    // although the bus number is the first value in DevId.
    EXPECT_EQ(nlohmann::json(DevId{1, 5}).dump(), R"({"address":5,"busNumber":1})");
    EXPECT_EQ(nlohmann::json(Device{3, 200, "TI-Nspire CX II", true, false, true}).dump(),
              R"({"address":200,"busNumber":3,"isCxIi":true,"isTi89":false,"name":"TI-Nspire CX II",)"
              R"("needsDrivers":true})");
}

struct ClassifyCase {
    UsbError error;
    std::uint16_t product;
    const char* line;          // logged when logging is on; empty: nothing
    bool listed;               // an entry comes back under the model name
    bool needs_driver;
};

TEST(ProbeFailure, ClassifiedByKind) {
    // Three outcomes are covered. Access and NotSupported give an entry, and only the latter asks
    // for a driver. Busy is handed back as an error without a line. The remaining kinds are handed
    // back as errors and logged.
    const ClassifyCase cases[] = {
        {UsbError::Access, 0xE012, "calculator 1:5 PID e012: can't read it (Access denied (insufficient permissions)), busy",
         true, false},
        {UsbError::NotSupported, 0xE022,
         "calculator 1:5 PID e022: can't read it (Operation not supported or unimplemented on this platform), "
         "needs a driver",
         true, true},
        {UsbError::Busy, 0xE012, "", false, false},
        {UsbError::Io, 0xE004, "calculator 1:5 PID e004: can't read it (Input/Output Error)", false, false},
        {UsbError::BadDescriptor, 0xE012, "calculator 1:5 PID e012: can't read it (Malformed descriptor)", false,
         false},
        {UsbError::NoDevice, 0xE022,
         "calculator 1:5 PID e022: can't read it (No such device (it may have been disconnected))", false, false},
    };
    for (const auto& c : cases) {
        // Logging may change only the output: with it off, the same entry or error must come back
        // and no line may appear.
        for (bool log : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, logging {}", usb::usb_error_name(c.error), log ? "on" : "off"));
            LogCapture captured;
            // An empty device reference will do here, since the expected outcome depends on the
            // error, the product id and the log flag.
            auto result = classify_probe_failure({}, DevId{1, 5}, c.product, c.error, log);
            std::vector<std::string> expected;
            // `*c.line` is the terminating zero for an empty string, so the Busy case expects no
            // message even with logging on.
            if (log && *c.line) expected.push_back(c.line);
            EXPECT_EQ(captured.messages(), expected);
            // This has to be an ASSERT: the branches below read either the value or the error of
            // the result, and reading the one it doesn't hold is undefined.
            ASSERT_EQ(result.has_value(), c.listed);
            if (c.listed) {
                EXPECT_EQ(result->id, (DevId{1, 5}));
                EXPECT_EQ(result->entry.name, model_name(c.product));
                EXPECT_EQ(result->entry.needs_driver, c.needs_driver);
                EXPECT_TRUE(std::holds_alternative<NotOpen>(result->entry.state));
            } else {
                EXPECT_EQ(result.error(), c.error);
            }
        }
    }
}

// This reader and the two after it take the place of a real descriptor read, so the add step can
// be tested without a bus. They ignore the reference they get.
usb::UsbResult<libusb_device_descriptor> unreadable(const usb::DeviceRef&) {
    return std::unexpected(UsbError::Io);
}

usb::UsbResult<libusb_device_descriptor> a_cx_ii(const usb::DeviceRef&) {
    libusb_device_descriptor descriptor{};
    descriptor.idVendor = 0x0451;
    descriptor.idProduct = 0xE022;
    return descriptor;
}

usb::UsbResult<libusb_device_descriptor> a_ti89(const usb::DeviceRef&) {
    libusb_device_descriptor descriptor{};
    descriptor.idVendor = 0x0451;
    descriptor.idProduct = 0xE004;
    return descriptor;
}

struct AddCase {
    const char* what;
    DescriptorReader read;
    bool needs_driver;
    const char* line;
    ProductFlags flags;
};

TEST(AddProbedDevice, LogsFoundAndReplacesAnEntryOfTheSameKey) {
    // A descriptor that can't be read doesn't stop the add: the device is still recorded, with PID
    // 0000 in the line and both product flags false. The driver flag comes from the entry, not
    // from the descriptor.
    const AddCase cases[] = {
        {"descriptor unreadable", unreadable, false, "calculator 2:7 found: PID 0000, Calc", {false, false}},
        {"CX II needing a driver", a_cx_ii, true, "calculator 2:7 found: PID e022, Calc, needs a driver",
         {true, false}},
        {"TI-89", a_ti89, false, "calculator 2:7 found: PID e004, Calc", {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture captured;
        DeviceMap entries;
        // The key is taken beforehand. A plain emplace would keep "old", so the size of 1 and the
        // name "Calc" checked below together prove a replacement.
        entries.emplace(DevId{2, 7}, DeviceEntry{"old", NotOpen{}, {}, false});
        Device added = add_probed_device(entries, DevId{2, 7}, DeviceEntry{"Calc", NotOpen{}, {}, c.needs_driver}, c.read);
        // Exactly one line is expected, so dropping the old entry must not be logged.
        EXPECT_EQ(captured.messages(), std::vector<std::string>{c.line});
        EXPECT_EQ(added, (Device{2, 7, "Calc", c.flags.is_cx_ii, c.flags.is_ti89, c.needs_driver}));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.at(DevId{2, 7}).name, "Calc");
    }
}

// The connection is taken by value and moved on, so the entry ends up with one share and the
// helper keeps none. The lifetime test below depends on that.
DeviceEntry open_ti89_entry(std::string name, SharedTi89 connection) {
    return DeviceEntry{std::move(name), Ti89Open{{}, std::move(connection)}, {}, false};
}

TEST(DeviceRegistry, ChangesHandBackWhatTheyTookOut) {
    DeviceRegistry registry;
    const DevId id{1, 2};
    // The two insert calls report in opposite senses: `insert` gives an empty result when the key
    // was free, while `insert_if_absent` gives true when it added the entry.
    EXPECT_FALSE(registry.insert(id, DeviceEntry{"first", NotOpen{}, {}, false}));
    auto replaced = registry.insert(id, DeviceEntry{"second", NotOpen{}, {}, true});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name, "first");

    EXPECT_FALSE(registry.insert_if_absent(id, DeviceEntry{"third", NotOpen{}, {}, false}));
    EXPECT_TRUE(registry.insert_if_absent(DevId{1, 3}, DeviceEntry{"other", NotOpen{}, {}, false}));
    // Still "second": the refused insert of "third" left the existing entry alone.
    EXPECT_EQ(registry.read([&](const DeviceMap& entries) { return entries.at(id).name; }), "second");

    // An unknown id gives an empty result, which a caller can tell apart from a previous state of
    // NotOpen.
    EXPECT_FALSE(registry.replace_state(DevId{9, 9}, NotOpen{}));
    // No connection is supplied, yet `is_open` must report true for this state.
    auto previous = registry.replace_state(id, Ti89Open{});
    ASSERT_TRUE(previous);
    EXPECT_TRUE(std::holds_alternative<NotOpen>(*previous));
    EXPECT_TRUE(registry.read([&](const DeviceMap& entries) { return is_open(entries.at(id).state); }));

    auto removed = registry.remove(id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "second");
    EXPECT_FALSE(registry.remove(id));
    EXPECT_FALSE(registry.contains(id));
    EXPECT_TRUE(registry.contains(DevId{1, 3}));
}

// An entry's connection closes when the entry lets go and no request holds it.
TEST(DeviceRegistry, ARunningRequestKeepsTheConnectionOfARemovedOrClosedEntry) {
    DeviceRegistry registry;
    const DevId id{1, 2};
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "closed" : "removed");
        auto connection = std::make_shared<LockedTi89>();
        // A weak pointer sees when the connection is destroyed without keeping it alive itself.
        std::weak_ptr<LockedTi89> watch = connection;
        registry.insert(id, open_ti89_entry("TI-89 Titanium", connection));
        SharedTi89 request = connection;  // a request's share
        // From here on only the entry and the request hold shares. If the test kept its own, the
        // last expectation of the round could not hold.
        connection.reset();

        if (by_close)
            registry.replace_state(id, NotOpen{});
        else
            registry.remove(id);
        // The registry has let go, but the request's share keeps the connection alive. Once that
        // is reset too, expiry shows that the registry kept no hidden share.
        EXPECT_FALSE(watch.expired());
        request.reset();
        EXPECT_TRUE(watch.expired());
    }
}

// Two devices on the simulated bus give two distinct device objects.
TEST(DeviceRegistry, RemovalByDeviceComparesTheDeviceObject) {
    // The simulated bus has to exist before libusb is initialised below, or the device list would
    // not come from it.
    calcsim::Testbed testbed;
    auto first = calcsim::echo_config();
    first.address = 2;
    auto second = calcsim::echo_config();
    second.address = 3;
    testbed.plug(first, calcsim::make_echo_model());
    testbed.plug(second, calcsim::make_echo_model());
    ASSERT_TRUE(usb::init_default_context());
    auto list = usb::DeviceList::get();
    ASSERT_TRUE(list);
    usb::DeviceRef a, b;
    // The conditional yields a or b itself, not a copy, so the assignment fills the chosen one:
    // address 2 goes to a, any other address to b.
    for (const auto& device : list->devices()) (device.address() == 2 ? a : b) = device;
    ASSERT_TRUE(a && b);

    DeviceRegistry registry;
    const DevId id{1, 2};
    registry.insert(id, DeviceEntry{"calc", NotOpen{}, a, false});
    // The id matches but the device doesn't, so the entry must stay. A bus and address pair alone
    // is not enough for this kind of removal.
    EXPECT_FALSE(registry.remove_if_device(id, b));
    EXPECT_TRUE(registry.contains(id));
    // A copy of the reference is passed on purpose: what counts is the device it refers to, not
    // which DeviceRef object holds it.
    EXPECT_TRUE(registry.remove_if_device(id, usb::DeviceRef(a)));
    EXPECT_FALSE(registry.contains(id));
}

}  // namespace
}  // namespace tessarel::device
