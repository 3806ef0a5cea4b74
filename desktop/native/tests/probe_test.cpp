// Identifying simulated devices: the three calculators, other devices, and
// the descriptor faults with their log lines.
#include "device/probe.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calcsim/testbed.hpp"
#include "support/captured_output.hpp"
#include "support/simulated_bus.hpp"

namespace tessarel::device {
namespace {

using calcsim::Bytes;
using testing::bare_calculator;
using testing::find_device;
using testing::LogCapture;
using usb::UsbError;

// One simulated device and what probing it must give. A set name means an entry is expected and
// the error is not looked at; without a name the probe must fail with exactly that error.
struct ProbeCase {
    const char* what;
    calcsim::DeviceConfig config;
    // Optional, because an empty product string still identifies a calculator: "" and no name at
    // all are different outcomes.
    std::optional<std::string> name;  // the entry's name when identified
    UsbError error = UsbError::Other;  // otherwise
    // Empty means that the probe must log nothing, even with logging on.
    const char* line = "";             // logged with logging on
};

class ProbeDevice : public ::testing::Test {
protected:
    LogCapture log;            // before the first log line
    calcsim::Testbed testbed;  // before libusb's first use

    // Plugs every case's device at an address of its own, then probes each.
    void run(std::vector<ProbeCase> cases) {
        // The address follows from the place in the table: the first case gets 2, the sixth gets
        // 7. The expected log lines spell it out ("calculator 1:7"), so moving or inserting a case
        // changes the lines of those after it. The 0 passed by the builders below is overwritten
        // here.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            cases[i].config.address = static_cast<std::uint8_t>(2 + i);
            testbed.plug(cases[i].config, calcsim::make_echo_model());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            usb::DeviceRef device = find_device(c.config.address);
            ASSERT_TRUE(device);
            // Each device is probed twice. The second pass, with logging off, must give the same
            // outcome without a log line. The flag hides the fixture's capture of the same name.
            for (bool log : {true, false}) {
                // A new capture for each pass, so that it holds only this probe's lines.
                LogCapture captured;
                auto result = probe_device(device, log);
                std::vector<std::string> expected;
                // The whole list is compared, so a surplus line fails the test as much as a
                // missing one.
                if (log && *c.line) expected.push_back(c.line);
                EXPECT_EQ(captured.messages(), expected) << "logging " << log;
                if (c.name) {
                    // A failed ASSERT returns from run, so the remaining cases are then not
                    // probed.
                    ASSERT_TRUE(result) << usb::usb_error_name(result.error());
                    EXPECT_EQ(result->id, (DevId{1, c.config.address}));
                    EXPECT_EQ(result->entry.name, *c.name);
                    EXPECT_FALSE(result->entry.needs_driver);
                    EXPECT_TRUE(std::holds_alternative<NotOpen>(result->entry.state));
                    EXPECT_EQ(result->entry.device.get(), device.get());
                } else {
                    ASSERT_FALSE(result) << result->entry.name;
                    EXPECT_EQ(result.error(), c.error) << usb::usb_error_name(result.error());
                }
            }
        }
    }
};

calcsim::DeviceConfig with_vendor(calcsim::DeviceConfig config, std::uint16_t vendor) {
    config.vendor_id = vendor;
    return config;
}

// The bytes are a whole USB string descriptor: its length, the type 3, then UTF-16 text with the
// low byte first.
calcsim::DeviceConfig with_product_string(Bytes raw) {
    auto config = bare_calculator(0, 0xE012, "unused");
    config.raw_product_string = std::move(raw);
    return config;
}

// Uses product E022 where the product string faults use E012, which is why the log lines for
// language lists name another PID.
calcsim::DeviceConfig with_language_list(Bytes raw) {
    auto config = bare_calculator(0, 0xE022, "unused");
    config.raw_language_list = std::move(raw);
    return config;
}

calcsim::DeviceConfig refusing_open(std::uint16_t product) {
    auto config = bare_calculator(0, product, "unused");
    config.open_access_denied = true;
    return config;
}

TEST_F(ProbeDevice, CalculatorsAreNamedByTheirProductString) {
    // In USB, string index 0 means that the device has no such string. That is a failure, while
    // the header-only descriptor {2, 3} in the table is a valid, empty name.
    auto no_index = bare_calculator(0, 0xE012, "unused");
    no_index.product_index = 0;
    run({
        {"TI-Nspire", bare_calculator(0, 0xE012, "TI-Nspire CX CAS"), "TI-Nspire CX CAS"},
        {"TI-Nspire CX II", bare_calculator(0, 0xE022, "TI-Nspire CX II-T"), "TI-Nspire CX II-T"},
        {"TI-89 Titanium", bare_calculator(0, 0xE004, "TI-89 Titanium"), "TI-89 Titanium"},
        {"text beyond ASCII", bare_calculator(0, 0xE012, "Näyttö \xF0\x9F\x99\x82"), "Näyttö \xF0\x9F\x99\x82"},
        {"empty product string", with_product_string({2, 3}), ""},
        {"no product string index", no_index, std::nullopt, UsbError::InvalidParam,
         "calculator 1:7 PID e012: can't read it (Invalid parameter)"},
    });
}

// Other devices never get further than their device descriptor: these would
// be listed as busy if the probe opened them.
TEST_F(ProbeDevice, OtherDevicesAreTurnedAwaySilently) {
    // The first case has a product id that is accepted elsewhere in these tests, so only its
    // vendor can turn it away. E021 is one below the accepted E022, so a check on a range of ids
    // would show.
    run({
        {"another vendor", with_vendor(refusing_open(0xE012), 0x1234), std::nullopt, UsbError::Other},
        {"another product of the vendor", refusing_open(0xE005), std::nullopt, UsbError::Other},
        {"a product next to the CX II", refusing_open(0xE021), std::nullopt, UsbError::Other},
    });
}

TEST_F(ProbeDevice, DescriptorFaultsAreLoggedAndLeaveTheCalculatorOut) {
    // Text that is not valid UTF-16 gives Other: {4, 3, 0x00, 0xD8} holds the single unit D800, a
    // high surrogate with nothing after it. Wrong sizes give BadDescriptor: {8, 3, 'A', 0} claims
    // 8 bytes but has 4, and {3, 3, 'A'} has the length it claims but only half a UTF-16 unit.
    run({
        {"unpaired high surrogate", with_product_string({4, 3, 0x00, 0xD8}), std::nullopt, UsbError::Other,
         "calculator 1:2 PID e012: can't read it (Other error)"},
        {"lone low surrogate", with_product_string({6, 3, 'A', 0, 0x00, 0xDC}), std::nullopt, UsbError::Other,
         "calculator 1:3 PID e012: can't read it (Other error)"},
        {"string length byte disagrees", with_product_string({8, 3, 'A', 0}), std::nullopt,
         UsbError::BadDescriptor, "calculator 1:4 PID e012: can't read it (Malformed descriptor)"},
        {"odd string length", with_product_string({3, 3, 'A'}), std::nullopt, UsbError::BadDescriptor,
         "calculator 1:5 PID e012: can't read it (Malformed descriptor)"},
        {"language list without ids", with_language_list({2, 3}), std::nullopt, UsbError::BadDescriptor,
         "calculator 1:6 PID e022: can't read it (Malformed descriptor)"},
        {"language list length byte disagrees", with_language_list({6, 3, 9, 4}), std::nullopt,
         UsbError::BadDescriptor, "calculator 1:7 PID e022: can't read it (Malformed descriptor)"},
    });
}

TEST_F(ProbeDevice, ACalculatorAnotherProgramHoldsIsListedAsBusyUnderItsModelName) {
    // A refused open still counts as identified: the result is an entry, and the refusal appears
    // only in the log. The name must come from the product id, since the configured string is
    // "unused". The Other in these rows only fills the place before the line.
    run({
        {"TI-Nspire CX II", refusing_open(0xE022), "TI-Nspire CX II", UsbError::Other,
         "calculator 1:2 PID e022: can't read it (Access denied (insufficient permissions)), busy"},
        {"TI-89 Titanium", refusing_open(0xE004), "TI-89 Titanium", UsbError::Other,
         "calculator 1:3 PID e004: can't read it (Access denied (insufficient permissions)), busy"},
    });
}

}  // namespace
}  // namespace tessarel::device
