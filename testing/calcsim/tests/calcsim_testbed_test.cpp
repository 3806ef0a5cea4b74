// The simulator seen through libusb, as the program under test sees it.
#include <gtest/gtest.h>
#include <libusb.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "calcsim/echo.hpp"
#include "calcsim/testbed.hpp"
#include "support/libusb_owners.hpp"
#include "support/recording_model.hpp"

namespace calcsim::testing {
namespace {

using namespace std::chrono_literals;

// An upper bound for transfers that should succeed; only a failing test waits this long.
constexpr unsigned kLongWaitMs = 5000;

// Turns an event into text so that whole sequences can be compared and printed: byte 0xAB sent to
// endpoint 0x01 gives "out 01 ab". Describe has no catch-all, so a new kind of HostEvent does not
// compile here until it gets its own overload.
std::string describe(const HostEvent& event) {
    struct Describe {
        std::string operator()(const BulkOut& out) const {
            return fmt::format("out {:02x} {:02x}", out.endpoint, fmt::join(out.data, ""));
        }
        std::string operator()(const InterfaceClaimed& claimed) const {
            return fmt::format("claimed {}", claimed.number);
        }
        std::string operator()(const DeviceReset&) const { return "reset"; }
        std::string operator()(const Unplugged&) const { return "unplugged"; }
    };
    return std::visit(Describe{}, event);
}

std::vector<std::string> describe(const std::vector<HostEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(describe(event));
    return out;
}

DeviceConfig echo_at(std::uint8_t address, std::uint16_t product = 0xE012) {
    DeviceConfig config = echo_config(product);
    config.address = address;
    return config;
}

// Bytes rise by 7 and wrap at 256, so size 3 with seed 1 gives 1, 8, 15. As 7 is odd, the sequence
// repeats only after 256 bytes, and neighbouring 64-byte packets differ; a lost or swapped packet
// therefore shows up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Members are destroyed in reverse order, so the libusb context closes while the testbed still
// exists. Handles are locals of the test bodies and close before either of them.
class SimulatedUsb : public ::testing::Test {
protected:
    Testbed testbed;  // before libusb_init
    Context usb = make_context();

    // A fatal failure in SetUp keeps the test body from running, so tests may use the context
    // without checking it.
    void SetUp() override { ASSERT_TRUE(usb); }

    // Looks once, without waiting, and returns null when nothing matches. The device found gets a
    // reference of its own, because freeing the list drops the one the list holds.
    Device listed(std::uint8_t bus, std::uint8_t address) {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(usb.get(), &list);
        Device found;
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
                found.reset(libusb_ref_device(list[i]));
            }
        }
        // A negative count is an error code, and then there is no list to free. The argument 1
        // also releases the references to the devices in it.
        if (count >= 0) libusb_free_device_list(list, 1);
        return found;
    }

    // With a libusb context already there, a device joins its list once
    // libusb's hot-plug thread has taken in the add uevent, so wait a little.
    Device find(std::uint8_t bus, std::uint8_t address) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        Device found = listed(bus, address);
        while (!found && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            found = listed(bus, address);
        }
        return found;
    }

    // Polls for up to five seconds. The last look is taken after the loop, so the answer describes
    // the list as it is then and not whether time ran out.
    bool leaves_the_list(std::uint8_t bus, std::uint8_t address) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (listed(bus, address) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return !listed(bus, address);
    }

    // Opens the plugged device; null (with a test failure) when that fails.
    Handle open(const PluggedDevice& device) {
        Device usb_device = find(device.config().bus, device.config().address);
        EXPECT_TRUE(usb_device) << "not enumerated";
        // EXPECT_TRUE records the failure but does not return, so the null device has to be
        // stopped here before libusb_open gets it.
        if (!usb_device) return nullptr;
        libusb_device_handle* handle = nullptr;
        const int result = libusb_open(usb_device.get(), &handle);
        EXPECT_EQ(result, LIBUSB_SUCCESS) << libusb_error_name(result);
        return Handle{handle};
    }

    // A failed claim is recorded as a test failure, yet the open handle is still returned; callers
    // that check the handle learn only whether the open worked.
    Handle open_claimed(const PluggedDevice& device) {
        Handle handle = open(device);
        if (handle) {
            EXPECT_EQ(libusb_claim_interface(handle.get(), 0), LIBUSB_SUCCESS);
        }
        return handle;
    }

    // The model runs on a thread of its own and keeps a share of the record, while the test holds
    // another share to wait on and read from.
    PluggedDevice& plug_recording(DeviceConfig config, std::shared_ptr<EventRecord> record,
                                  RecordingModel::Reaction react = {}) {
        return testbed.plug(std::move(config), std::make_unique<RecordingModel>(std::move(record), std::move(react)));
    }
};

// Returns a libusb result code. A transfer that reports success but moved fewer bytes than asked
// becomes LIBUSB_ERROR_OTHER, so LIBUSB_SUCCESS here means that all of the data went out. The copy
// is there because libusb takes a buffer that is not const.
int write(libusb_device_handle* handle, const Bytes& data, unsigned timeout_ms = kLongWaitMs) {
    int moved = 0;
    Bytes copy = data;
    const int result = libusb_bulk_transfer(handle, kEchoOut, copy.data(), static_cast<int>(copy.size()), &moved,
                                            timeout_ms);
    return result == 0 && moved != static_cast<int>(data.size()) ? LIBUSB_ERROR_OTHER : result;
}

struct Read {
    int result;
    Bytes data;
};

// The buffer is cut to the bytes that arrived, also when the result is an error, so a timeout
// without data gives an empty vector.
Read read(libusb_device_handle* handle, std::size_t size, unsigned timeout_ms = kLongWaitMs) {
    Bytes buffer(size);
    int moved = 0;
    const int result =
        libusb_bulk_transfer(handle, kEchoIn, buffer.data(), static_cast<int>(size), &moved, timeout_ms);
    buffer.resize(static_cast<std::size_t>(moved));
    return {result, buffer};
}

// The extra 64 bytes leave room for one more packet, so a transfer that ends with a zero-length
// packet is read to its end: 64 bytes read into exactly 64 would leave that packet for the next
// read. ASSERT returns only from this helper, and the calling test goes on after a failure.
void expect_round_trip(libusb_device_handle* handle, const Bytes& data) {
    ASSERT_EQ(write(handle, data), LIBUSB_SUCCESS);
    const Read echoed = read(handle, data.size() + 64);
    ASSERT_EQ(echoed.result, LIBUSB_SUCCESS) << libusb_error_name(echoed.result);
    EXPECT_EQ(echoed.data, data);
}

TEST_F(SimulatedUsb, DevicesAppearWithTheirIdsBusAddressSpeedAndEndpoints) {
    struct Case {
        DeviceConfig config;
        libusb_speed speed;
    };
    // The second config starts from DeviceConfig's defaults and not from the echo device. It lists
    // its IN endpoint before the OUT one and mixes two transfer types, so the loop below also
    // checks that endpoint order is kept.
    std::vector<Case> cases(3);
    cases[0].config = echo_at(2);
    cases[0].speed = LIBUSB_SPEED_FULL;
    cases[1].config.product_id = 0xE022;
    cases[1].config.bus = 1;
    cases[1].config.address = 3;
    cases[1].config.speed = Speed::High;
    cases[1].config.product_index = 0;
    cases[1].config.endpoints = {{0x82, TransferType::Bulk, 512}, {0x02, TransferType::Bulk, 512},
                                 {0x83, TransferType::Interrupt, 16}};
    cases[1].speed = LIBUSB_SPEED_HIGH;
    cases[2].config = echo_at(9, 0xE008);
    cases[2].config.bus = 3;
    cases[2].config.speed = Speed::Low;
    cases[2].config.manufacturer.reset();
    cases[2].config.product_index = 5;
    cases[2].speed = LIBUSB_SPEED_LOW;
    // All devices are plugged before the first is examined, so each has to be told from the others
    // by its bus and address.
    for (const auto& c : cases) testbed.plug(c.config, make_echo_model());

    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}:{}", c.config.bus, c.config.address));
        const Device device = find(c.config.bus, c.config.address);
        ASSERT_TRUE(device);
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(device.get(), &descriptor), LIBUSB_SUCCESS);
        EXPECT_EQ(descriptor.idVendor, 0x0451);
        EXPECT_EQ(descriptor.idProduct, c.config.product_id);
        // Index 0 in a device descriptor means there is no such string, which is what the third
        // device, without a manufacturer, has to report.
        EXPECT_EQ(descriptor.iManufacturer, c.config.manufacturer ? 1 : 0);
        EXPECT_EQ(descriptor.iProduct, c.config.product_index);
        EXPECT_EQ(libusb_get_device_speed(device.get()), c.speed);

        libusb_config_descriptor* configuration = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(device.get(), &configuration), LIBUSB_SUCCESS);
        ASSERT_EQ(configuration->bNumInterfaces, 1);
        const libusb_interface_descriptor& interface = configuration->interface[0].altsetting[0];
        ASSERT_EQ(interface.bNumEndpoints, c.config.endpoints.size());
        for (std::size_t i = 0; i < c.config.endpoints.size(); ++i) {
            EXPECT_EQ(interface.endpoint[i].bEndpointAddress, c.config.endpoints[i].address);
            // The low two bits of bmAttributes hold the transfer type; this relies on
            // TransferType's values being the USB ones.
            EXPECT_EQ(interface.endpoint[i].bmAttributes & 3, static_cast<int>(c.config.endpoints[i].type));
            EXPECT_EQ(interface.endpoint[i].wMaxPacketSize, c.config.endpoints[i].max_packet_size);
        }
        // libusb allocated this descriptor, and the caller has to free it.
        libusb_free_config_descriptor(configuration);
    }
}

TEST_F(SimulatedUsb, StringDescriptorsComeFromTheConfigFaultsIncluded) {
    struct Case {
        const char* name;
        void (*shape)(DeviceConfig&);
        std::uint8_t index;
        std::string text;  // expected, when `error` is 0
        int error;
    };
    // The raw descriptors each break one rule. The first claims 0x10, or 16, bytes but sends 4;
    // the second has type 2 where a string has 3; the language list is only its two-byte header.
    // libusb asks for that list before the string itself, so a bad list fails a request for a
    // sound product string.
    const Case cases[] = {
        {"product", [](DeviceConfig&) {}, 2, "Echo device", 0},
        {"manufacturer", [](DeviceConfig&) {}, 1, "Texas Instruments Inc.", 0},
        {"product at another index", [](DeviceConfig& c) { c.product_index = 7; }, 7, "Echo device", 0},
        {"string the device lacks", [](DeviceConfig&) {}, 3, "", LIBUSB_ERROR_PIPE},
        {"product index without a string", [](DeviceConfig& c) { c.product.reset(); }, 2, "", LIBUSB_ERROR_PIPE},
        {"length beyond the bytes sent", [](DeviceConfig& c) { c.raw_product_string = Bytes{0x10, 0x03, 'A', 0}; },
         2, "", LIBUSB_ERROR_IO},
        {"not a string descriptor", [](DeviceConfig& c) { c.raw_product_string = Bytes{0x04, 0x02, 'A', 0}; }, 2,
         "", LIBUSB_ERROR_IO},
        {"language list without ids", [](DeviceConfig& c) { c.raw_language_list = Bytes{0x02, 0x03}; }, 2, "",
         LIBUSB_ERROR_IO},
    };
    std::vector<PluggedDevice*> devices;
    // Each case gets its own device, at addresses 2 to 9, so one case's faults cannot affect
    // another's strings.
    std::uint8_t address = 2;
    for (const auto& c : cases) {
        DeviceConfig config = echo_at(address++);
        c.shape(config);
        devices.push_back(&testbed.plug(config, make_echo_model()));
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Handle handle = open(*devices[i]);
        ASSERT_TRUE(handle);
        unsigned char text[256] = {};
        // On success the result is the length of the text, which is why the string below is built
        // from it; a negative result is an error code.
        const int result =
            libusb_get_string_descriptor_ascii(handle.get(), cases[i].index, text, sizeof text - 1);
        if (cases[i].error != 0) {
            EXPECT_EQ(result, cases[i].error) << libusb_error_name(result);
        } else {
            ASSERT_GE(result, 0) << libusb_error_name(result);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(result)), cases[i].text);
        }
    }
}

TEST_F(SimulatedUsb, StringsGoOutAsUtf16) {
    DeviceConfig config = echo_at(2);
    config.product = "Größe \xF0\x9F\x98\x80";  // an o-umlaut, sharp s and one character beyond 16 bits
    const Handle handle = open(testbed.plug(config, make_echo_model()));
    ASSERT_TRUE(handle);
    unsigned char raw[64] = {};
    // 0x0409 is the language id for US English, and 2 is the index of the product string. This
    // call returns the descriptor as sent, without libusb's conversion to ASCII.
    const int length = libusb_get_string_descriptor(handle.get(), 2, 0x0409, raw, sizeof raw);
    // The length is 2 header bytes plus 8 UTF-16 units of 2 bytes each, so 18. The last character,
    // U+1F600, takes two of the units, D83D and DE00, both sent low byte first.
    const Bytes expected{18, 0x03, 'G', 0, 'r', 0, 0xF6, 0, 0xDF, 0, 'e', 0, ' ', 0, 0x3D, 0xD8, 0x00, 0xDE};
    ASSERT_EQ(length, 18);
    EXPECT_EQ(Bytes(raw, raw + length), Bytes(expected.begin(), expected.end()));
}

TEST_F(SimulatedUsb, ClaimingInterfaces) {
    struct Case {
        const char* name;
        bool claim_busy;
        int interface;
        int expected;
    };
    // Every case has its own device and record, so the events checked at the end can come only
    // from that case's claim.
    const Case cases[] = {
        {"its interface", false, 0, LIBUSB_SUCCESS},
        {"an interface it lacks", false, 1, LIBUSB_ERROR_NOT_FOUND},
        {"a device that is busy", true, 0, LIBUSB_ERROR_BUSY},
    };
    std::vector<std::shared_ptr<EventRecord>> records;
    std::vector<PluggedDevice*> devices;
    std::uint8_t address = 2;
    for (const auto& c : cases) {
        DeviceConfig config = echo_at(address++);
        config.claim_busy = c.claim_busy;
        records.push_back(std::make_shared<EventRecord>());
        devices.push_back(&plug_recording(config, records.back()));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Handle handle = open(*devices[i]);
        ASSERT_TRUE(handle);
        EXPECT_EQ(libusb_claim_interface(handle.get(), cases[i].interface), cases[i].expected);
    }
    EXPECT_EQ(describe(records[0]->wait_for(1)), std::vector<std::string>{"claimed 0"});
    // That nothing arrives can only be checked for a limited time, hence the short wait of 50 ms,
    // which passes in full when the test succeeds.
    EXPECT_TRUE(records[2]->wait_for(1, 50ms).empty()) << "a refused claim reached the model";
}

TEST_F(SimulatedUsb, AnInterfaceHeldThroughOneHandleIsBusyForAnother) {
    PluggedDevice& device = testbed.plug(echo_at(2), make_echo_model());
    Handle first = open_claimed(device);
    const Handle second = open(device);
    ASSERT_TRUE(first && second);
    // The claim belongs to the handle and not to the process: both handles are in this one, and
    // the second is refused all the same.
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_ERROR_BUSY);
    first.reset();  // closing releases it
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_SUCCESS);
    expect_round_trip(second.get(), pattern(10));
}

TEST_F(SimulatedUsb, SetConfigurationIsWhatLibusbReadsBack) {
    const Handle handle = open(testbed.plug(echo_at(2), make_echo_model()));
    ASSERT_TRUE(handle);
    // Setting -1 puts the device in its unconfigured state, which reads back as configuration 0.
    // Configuration 1 is set afterwards and leaves the device configured again.
    for (const auto& [set, read_back] : {std::pair{-1, 0}, std::pair{1, 1}}) {
        ASSERT_EQ(libusb_set_configuration(handle.get(), set), LIBUSB_SUCCESS);
        // A value neither pass expects, so a call that succeeds without filling it in is noticed.
        int configuration = -2;
        ASSERT_EQ(libusb_get_configuration(handle.get(), &configuration), LIBUSB_SUCCESS);
        EXPECT_EQ(configuration, read_back) << "after setting " << set;
    }
    // The device has no configuration 2, and the request has to fail rather than be stored.
    EXPECT_EQ(libusb_set_configuration(handle.get(), 2), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(SimulatedUsb, OpenIsRefusedOnlyForTheDeviceMarkedSoAndOnlyWhileItIsPlugged) {
    DeviceConfig refusing = echo_at(2);
    refusing.open_access_denied = true;
    PluggedDevice& denied = testbed.plug(refusing, make_echo_model());
    testbed.plug(echo_at(3), make_echo_model());

    libusb_device_handle* handle = nullptr;
    const Device denied_device = find(1, 2);
    ASSERT_TRUE(denied_device);
    EXPECT_EQ(libusb_open(denied_device.get(), &handle), LIBUSB_ERROR_ACCESS);
    // The second device opens while the first is refused, which shows that the refusal belongs to
    // one node and not to the whole testbed.
    const Device other = find(1, 3);
    ASSERT_TRUE(other);
    ASSERT_EQ(libusb_open(other.get(), &handle), LIBUSB_SUCCESS);
    libusb_close(handle);

    denied.unplug();
    ASSERT_TRUE(leaves_the_list(1, 2));
    // The new device takes the same node without open_access_denied, so this succeeds only if
    // unplugging removed the old mark.
    EXPECT_TRUE(open_claimed(testbed.plug(echo_at(2), make_echo_model())));
}

TEST_F(SimulatedUsb, BulkRoundTripsOfEverySize) {
    PluggedDevice& device = testbed.plug(echo_at(2), make_echo_model());
    const Handle handle = open_claimed(device);
    ASSERT_TRUE(handle);
    // The sizes lie on both sides of the 64-byte packet: 63 ends with a short packet, 64 fills
    // one, 65 needs a second. 0 is an empty transfer, and 16384 is 256 full packets.
    const std::size_t sizes[] = {0, 1, 63, 64, 65, 1000, 16384};
    std::vector<BulkOut> expected_log;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
        expect_round_trip(handle.get(), data);
        expected_log.push_back({kEchoOut, data});
    }
    // The log holds one entry for each transfer the host made, not for each packet, so the 16384
    // bytes are a single entry and the empty write has one as well.
    const auto log = device.bulk_out_log();
    ASSERT_EQ(log.size(), expected_log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].endpoint, expected_log[i].endpoint);
        EXPECT_EQ(log[i].data, expected_log[i].data);
    }
}

// A transfer ends with a short packet or a zero-length one; a read gets at most
// one transfer, and what it leaves stays for the next read.
TEST_F(SimulatedUsb, ReadsCutTransfersTheWayUsbDoes) {
    struct Case {
        std::size_t transfer;
        std::vector<std::size_t> reads;
        std::vector<std::size_t> lengths;
    };
    // In the first case a read of 30 leaves 70 bytes, and the next read returns those 70 though it
    // asked for 100. In the third, 64 bytes into a buffer of 200 end with the zero-length packet,
    // which that same read takes in.
    const Case cases[] = {
        {100, {30, 100}, {30, 70}},
        {10, {64}, {10}},
        {64, {200}, {64}},
        {64, {64, 64}, {64, 0}},  // the zero-length packet did not fit in the first read
        {128, {64, 64, 64}, {64, 64, 0}},
        {0, {64}, {0}},
    };
    // One handle serves all the cases, so data left by one of them would disturb the next.
    const Handle handle = open_claimed(testbed.plug(echo_at(2), make_echo_model()));
    ASSERT_TRUE(handle);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes read as {}", c.transfer, fmt::join(c.reads, ", ")));
        const Bytes data = pattern(c.transfer, 1);
        ASSERT_EQ(write(handle.get(), data), LIBUSB_SUCCESS);
        Bytes received;
        std::vector<std::size_t> lengths;
        for (const std::size_t size : c.reads) {
            const Read part = read(handle.get(), size);
            ASSERT_EQ(part.result, LIBUSB_SUCCESS) << libusb_error_name(part.result);
            lengths.push_back(part.data.size());
            received.insert(received.end(), part.data.begin(), part.data.end());
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(received, data);
        // A leftover byte or zero-length packet would be read in place of 0xEE and fail the
        // comparison.
        expect_round_trip(handle.get(), {0xEE});  // nothing of this transfer is left over
    }
}

TEST_F(SimulatedUsb, AnUnansweredReadTimesOutAndTheDeviceKeepsWorking) {
    const Handle handle = open_claimed(testbed.plug(echo_at(2), make_echo_model()));
    ASSERT_TRUE(handle);
    // The abandoned read must be withdrawn from the device. If it stayed queued, it would take the
    // 20 bytes echoed next and the following read would get nothing.
    EXPECT_EQ(read(handle.get(), 64, 100).result, LIBUSB_ERROR_TIMEOUT);
    expect_round_trip(handle.get(), pattern(20));
}

TEST_F(SimulatedUsb, TwoDevicesKeepTheirTrafficApart) {
    PluggedDevice& first = testbed.plug(echo_at(2), make_echo_model());
    PluggedDevice& second = testbed.plug(echo_at(3, 0xE022), make_echo_model());
    const Handle one = open_claimed(first);
    const Handle two = open_claimed(second);
    ASSERT_TRUE(one && two);
    ASSERT_EQ(write(one.get(), {1, 1, 1}), LIBUSB_SUCCESS);
    ASSERT_EQ(write(two.get(), {2, 2}), LIBUSB_SUCCESS);
    // The devices are read in the opposite order to the writes and with different data, so traffic
    // that went to the wrong device shows in the contents as well as in the counts.
    EXPECT_EQ(read(two.get(), 64).data, (Bytes{2, 2}));
    EXPECT_EQ(read(one.get(), 64).data, (Bytes{1, 1, 1}));
    EXPECT_EQ(first.bulk_out_log().size(), 1u);
    EXPECT_EQ(second.bulk_out_log().size(), 1u);
}

TEST_F(SimulatedUsb, UnplugFailsTheWaitingReadAndTheDeviceLeavesTheList) {
    struct Case {
        const char* name;
        bool by_the_model;  // the model pulls out when the host has sent a request
    };
    for (const Case& c : {Case{"unplugged by the test", false}, Case{"unplugged by the model", true}}) {
        SCOPED_TRACE(c.name);
        // The second pass uses another address, so it does not depend on the first device's place
        // being free again.
        const std::uint8_t address = c.by_the_model ? 3 : 2;
        auto record = std::make_shared<EventRecord>();
        PluggedDevice& device = plug_recording(echo_at(address), record, [&c](DevicePort& port, const HostEvent& e) {
            if (c.by_the_model && std::holds_alternative<BulkOut>(e)) port.unplug();
        });
        const Handle handle = open_claimed(device);
        ASSERT_TRUE(handle);

        Read waiting{};
        // The read blocks until the unplug, so it needs a second thread. Its result is looked at
        // only after the join, which is what makes the shared variable readable here.
        std::thread reader([&] { waiting = read(handle.get(), 64); });
        if (c.by_the_model) {
            // No pause is needed in this case: the write makes the model unplug, and the read has
            // to fail the same way whether it is already waiting or is submitted afterwards.
            ASSERT_EQ(write(handle.get(), pattern(300)), LIBUSB_SUCCESS);
        } else {
            std::this_thread::sleep_for(100ms);  // let the read reach the device first
            device.unplug();
        }
        reader.join();
        EXPECT_EQ(waiting.result, LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(waiting.result);
        EXPECT_FALSE(device.plugged());
        EXPECT_EQ(write(handle.get(), {1}), LIBUSB_ERROR_NO_DEVICE);
        // The model's own case has one more event, the write: claimed, out, unplugged. Without it
        // there are only claimed and unplugged.
        const std::vector<std::string> seen = describe(record->wait_for(c.by_the_model ? 3 : 2));
        EXPECT_EQ(seen.back(), "unplugged");

        EXPECT_TRUE(leaves_the_list(1, address));
        device.unplug();  // a second time does nothing
    }
}

TEST_F(SimulatedUsb, ADevicePluggedWhereAnotherWasIsNewAndTheOldHandleStaysDead) {
    PluggedDevice& first = testbed.plug(echo_at(2), make_echo_model());
    const Handle old = open_claimed(first);
    ASSERT_TRUE(old);
    first.unplug();
    ASSERT_TRUE(leaves_the_list(1, 2));
    // Same bus and address, so the same device node, but another product. The old handle is tried
    // before and after the new device has been used, as it must never reach the newcomer.
    PluggedDevice& second = testbed.plug(echo_at(2, 0xE022), make_echo_model());
    EXPECT_EQ(write(old.get(), {1}), LIBUSB_ERROR_NO_DEVICE);
    const Handle fresh = open_claimed(second);
    ASSERT_TRUE(fresh);
    expect_round_trip(fresh.get(), {1, 2});
    EXPECT_EQ(write(old.get(), {1}), LIBUSB_ERROR_NO_DEVICE);
    // The log can still be read after the unplug, and the writes that failed are not in it.
    EXPECT_TRUE(first.bulk_out_log().empty());
}

struct HotplugSeen {
    std::vector<std::string> events;
};

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* seen) {
    // Runs inside libusb's event handling, which this test does on its own thread, so the vector
    // needs no lock. Returning 0 keeps the callback registered; 1 would remove it.
    static_cast<HotplugSeen*>(seen)->events.push_back(
        fmt::format("{} {}:{}", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
                    libusb_get_bus_number(device), libusb_get_device_address(device)));
    return 0;
}

TEST_F(SimulatedUsb, HotplugReportsArrivalAndDepartureWithinTheVendorFilter) {
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    HotplugSeen texas, other;
    const auto events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    // Two callbacks differ only in their vendor filter. Registration comes before the first plug,
    // and the flags are 0, so devices already there would not be reported.
    for (auto [vendor, seen] : {std::pair{0x0451, &texas}, std::pair{0x1234, &other}}) {
        ASSERT_EQ(libusb_hotplug_register_callback(usb.get(), events, static_cast<libusb_hotplug_flag>(0), vendor,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug,
                                                   seen, nullptr),
                  LIBUSB_SUCCESS);
    }
    // Hotplug callbacks run only while events are handled, so sleeping would not do. Each call
    // waits at most 20 ms, and the loop gives up after five seconds, leaving the comparison below
    // to fail.
    auto handle_events_until = [&](const HotplugSeen& seen, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.events.size() < count && std::chrono::steady_clock::now() < deadline) {
            timeval tick{0, 20'000};
            libusb_handle_events_timeout_completed(usb.get(), &tick, nullptr);
        }
    };

    PluggedDevice& device = testbed.plug(echo_at(4), make_echo_model());
    DeviceConfig foreign = echo_at(5);
    foreign.vendor_id = 0x1234;
    testbed.plug(foreign, make_echo_model());
    handle_events_until(texas, 1);
    handle_events_until(other, 1);
    device.unplug();
    handle_events_until(texas, 2);

    // Comparing whole lists also proves the filter: the foreign device at 1:5 must not appear
    // here. It is never unplugged, so its own list has an arrival only.
    EXPECT_EQ(texas.events, (std::vector<std::string>{"arrived 1:4", "left 1:4"}));
    EXPECT_EQ(other.events, std::vector<std::string>{"arrived 1:5"});
}

// Returns 1 for a halted endpoint and 0 for a running one, taken from the first status byte. If
// the transfer does not give exactly 2 bytes, its result is returned instead, normally a negative
// error code. The 0xFF filling keeps untouched bytes from looking like either answer.
int endpoint_status(libusb_device_handle* handle, std::uint8_t endpoint) {
    unsigned char status[2] = {0xFF, 0xFF};
    const int result = libusb_control_transfer(handle, 0x82,  // standard, to the host, endpoint
                                               LIBUSB_REQUEST_GET_STATUS, 0, endpoint, status, 2, 1000);
    return result == 2 ? status[0] : result;
}

TEST_F(SimulatedUsb, AStalledEndpointFailsWithPipeUntilTheHostClearsIt) {
    for (const std::uint8_t stalled : {kEchoIn, kEchoOut}) {
        SCOPED_TRACE(fmt::format("endpoint {:02x}", stalled));
        const std::uint8_t address = stalled == kEchoIn ? 2 : 3;
        auto record = std::make_shared<EventRecord>();
        // The model stalls the endpoint as soon as the interface is claimed, before the host moves
        // any data, and echoes whatever it receives. That echo is what lets the round trip at the
        // end succeed.
        PluggedDevice& device = plug_recording(echo_at(address), record, [stalled](DevicePort& port, const HostEvent& e) {
            if (std::holds_alternative<InterfaceClaimed>(e)) port.stall(stalled);
            if (const auto* out = std::get_if<BulkOut>(&e)) port.send_in(kEchoIn, out->data);
        });
        const Handle handle = open_claimed(device);
        ASSERT_TRUE(handle);
        record->wait_for(1);  // the model has stalled it

        const int failed = stalled == kEchoIn ? read(handle.get(), 64).result : write(handle.get(), {1});
        EXPECT_EQ(failed, LIBUSB_ERROR_PIPE) << libusb_error_name(failed);
        EXPECT_EQ(endpoint_status(handle.get(), stalled), 1);
        // Flipping the top bit names the same endpoint number in the other direction, 0x81 for
        // 0x01, which must not be halted along with it.
        EXPECT_EQ(endpoint_status(handle.get(), stalled ^ 0x80), 0);
        ASSERT_EQ(libusb_clear_halt(handle.get(), stalled), LIBUSB_SUCCESS);
        EXPECT_EQ(endpoint_status(handle.get(), stalled), 0);
        // For the OUT endpoint this also shows that the refused write never reached the model; its
        // echo would otherwise be read first.
        expect_round_trip(handle.get(), pattern(5));
    }
}

TEST_F(SimulatedUsb, ResetDropsQueuedDataAndReachesTheModelInOrder) {
    auto record = std::make_shared<EventRecord>();
    PluggedDevice& device = plug_recording(echo_at(2), record, [](DevicePort& port, const HostEvent& e) {
        if (const auto* out = std::get_if<BulkOut>(&e)) port.send_in(kEchoIn, out->data);
    });
    const Handle handle = open_claimed(device);
    ASSERT_TRUE(handle);
    ASSERT_EQ(write(handle.get(), {0xAB}), LIBUSB_SUCCESS);
    ASSERT_EQ(write(handle.get(), {0xCD}), LIBUSB_SUCCESS);
    // Three events are the claim and the two writes. Resetting sooner could let an echo be queued
    // after the reset, and the read below would find it.
    record->wait_for(3);  // both echoes are queued

    ASSERT_EQ(libusb_reset_device(handle.get()), LIBUSB_SUCCESS);
    EXPECT_EQ(read(handle.get(), 64, 100).result, LIBUSB_ERROR_TIMEOUT) << "queued data survived the reset";
    // libusb claims the interfaces again after a reset, so a second claim follows it. The model
    // sees the reset after both writes and before that new claim.
    EXPECT_EQ(describe(record->wait_for(5)),
              (std::vector<std::string>{"claimed 0", "out 01 ab", "out 01 cd", "reset", "claimed 0"}));
    // The handle stays usable through the reset, and a fresh echo arrives without either of the
    // dropped bytes.
    expect_round_trip(handle.get(), {0x42});
}

}  // namespace
}  // namespace calcsim::testing
