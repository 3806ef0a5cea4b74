// The simulated TI-Nspire plugged into the simulated USB bus and spoken to
// through libusb, the way a host program sees it: the set-up with its reset,
// a conversation on each transport, and the restart after an OS install.

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <optional>
#include <thread>

#include "calcsim/nspire.hpp"
#include "calcsim/testbed.hpp"
#include "support/libusb_owners.hpp"
#include "support/nspire_host.hpp"

namespace calcsim::nspire {
namespace {

using calcsim::testing::Context;
using calcsim::testing::Handle;
using calcsim::testing::make_context;
using namespace calcsim::nspire::testing;

// Puts a device model on the simulated bus and talks to it with ordinary libusb calls. Each test
// builds a device, hands it to the fixture's plug, wraps the opened handle in a pipe and lets a
// host class run the protocol over that pipe, calling open before the first question. Replies are
// compared as raw bytes. The install test then waits for the device to leave the bus and checks
// the status libusb gives for one more read.
constexpr std::size_t kReadSize = 1484;  // the largest frame

// The host's end of the pipes: bulk transfers on 0x01 and 0x81.
class UsbPipe {
public:
    // The pipe borrows the handle and never closes it, so the test's Handle has to outlive the
    // pipe.
    explicit UsbPipe(libusb_device_handle* handle) : handle_(handle) {}

    // The host's set-up before it speaks: configuration, reset, interface 0.
    void host_claim(int number) {
        // The claim comes last because libusb refuses to change the configuration, with
        // LIBUSB_ERROR_BUSY, while an interface is claimed.
        EXPECT_EQ(libusb_set_configuration(handle_, 1), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_reset_device(handle_), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_claim_interface(handle_, number), LIBUSB_SUCCESS);
    }
    // Taken by value because libusb_bulk_transfer wants a non-const buffer even for an OUT
    // endpoint.
    void host_write(Bytes data) {
        int moved = 0;
        const int result =
            libusb_bulk_transfer(handle_, 0x01, data.data(), static_cast<int>(data.size()), &moved, 2000);
        EXPECT_EQ(result, LIBUSB_SUCCESS) << libusb_error_name(result);
        EXPECT_EQ(moved, static_cast<int>(data.size()));
    }
    // Any failure, a timeout included, gives nullopt and drops bytes that arrived before it; a
    // zero-length transfer gives an empty Bytes. libusb takes a timeout of 0 as no limit, so such
    // a read could block for good.
    std::optional<Bytes> host_read(std::chrono::milliseconds timeout = 5s) {
        Bytes buffer(kReadSize);
        int moved = 0;
        last_ = libusb_bulk_transfer(handle_, 0x81, buffer.data(), static_cast<int>(buffer.size()), &moved,
                                     static_cast<unsigned>(timeout.count()));
        if (last_ != LIBUSB_SUCCESS) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(moved));
        return buffer;
    }
    int last_result() const { return last_; }

private:
    libusb_device_handle* handle_;
    int last_ = LIBUSB_SUCCESS;
};

// Members are destroyed in reverse order, so the libusb context goes before the testbed; a test's
// own Handle is local and is closed before both.
class NspireOnTheBus : public ::testing::Test {
protected:
    Testbed testbed;  // before libusb_init
    Context usb = make_context();

    // Plugs the calculator and opens it once libusb lists it.
    Handle plug(Device& device) {
        // Just the model is moved out: device.usb still supplies the ids below, and the document
        // test reads device.calculator after plugging.
        plugged_ = &testbed.plug(device.usb, std::move(device.model));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Null means either not listed yet or failed to open, so both are retried every 5 ms
            // until the deadline.
            libusb_device_handle* handle =
                libusb_open_device_with_vid_pid(usb.get(), device.usb.vendor_id, device.usb.product_id);
            if (handle) return Handle{handle};
            std::this_thread::sleep_for(5ms);
        }
        // ASSERT macros need a void function, so the failure is recorded here and the caller's
        // ASSERT_TRUE on the handle stops the test.
        ADD_FAILURE() << "the calculator never appeared";
        return nullptr;
    }
    PluggedDevice* plugged_ = nullptr;
};

TEST_F(NspireOnTheBus, APlainCxListsAndReadsItsDocuments) {
    ASSERT_TRUE(usb);
    auto device = make_device(cx_config());
    add_sample_documents(device.calculator);
    const Handle handle = plug(device);
    ASSERT_TRUE(handle);
    UsbPipe pipe(handle.get());
    BasicPlainHost host(pipe);
    host.open();

    EXPECT_EQ(host.ask(kDeviceInfoService, {0x02}), (Bytes{0x02, 'T', 'I', '-', 'N', 's', 'p', 'i', 'r', 'e', ' ',
                                                             'C', 'X', 0}));
    host.close(kDeviceInfoService);

    EXPECT_EQ(host.ask(kFileService, cat({{0x0D}, padded("/documents"), {0}})), (Bytes{0xFF, 0x00}));
    // The same request steps through the listing: two entries, told apart by byte 3, then a reply
    // that starts with 0xFF because none are left.
    EXPECT_EQ(host.ask(kFileService, {0x0E}).at(3), 'E');
    EXPECT_EQ(host.ask(kFileService, {0x0E}).at(3), 'W');
    EXPECT_EQ(host.ask(kFileService, {0x0E}).at(0), 0xFF);
    host.ask(kFileService, {0x0F});

    const auto expected = device.calculator.file("/documents/Welcome.tns")->content;
    const auto head = host.ask(kFileService, cat({{0x07, 0x01}, padded("/documents/Welcome.tns")}));
    ASSERT_EQ(head.size(), 15u);
    host.exchange(kFileService, {0x04}, 0);
    Bytes content;
    // The total size ends the loop, not a marker in the data. The first byte of each payload is
    // not content, so a payload of 254 bytes would add 253; the emptiness check keeps begin() + 1
    // valid.
    while (content.size() < expected.size()) {
        const auto chunk = host.expect();
        ASSERT_FALSE(chunk.payload.empty());
        content.insert(content.end(), chunk.payload.begin() + 1, chunk.payload.end());
        host.ack(chunk.header);
    }
    EXPECT_EQ(content, expected);
    host.close(kFileService);
}

TEST_F(NspireOnTheBus, ACx2OpensTheConversationAndAnswersInFrames) {
    ASSERT_TRUE(usb);
    auto device = make_device(cx2_config());
    const Handle handle = plug(device);
    ASSERT_TRUE(handle);
    UsbPipe pipe(handle.get());
    BasicCx2Host host(pipe);
    host.open();
    const auto name = host.ask(kDeviceInfoService, {0x02});
    EXPECT_EQ(Bytes(name.begin() + 1, name.end()), (Bytes{'T', 'I', '-', 'N', 's', 'p', 'i', 'r', 'e', ' ', 'C', 'X',
                                                          ' ', 'I', 'I', 0}));
    host.close(kDeviceInfoService);
}

TEST_F(NspireOnTheBus, ASuccessfulInstallEndsWithTheCalculatorGone) {
    ASSERT_TRUE(usb);
    auto device = make_device(cx_config());
    const Handle handle = plug(device);
    ASSERT_TRUE(handle);
    UsbPipe pipe(handle.get());
    BasicPlainHost host(pipe);
    host.open();
    // The four bytes after 0x03 give the size, 10, and the 0x05 message below carries exactly ten
    // bytes, 1 to 10.
    EXPECT_EQ(host.ask(kOsInstallService, {0x03, 0, 0, 0, 10}), Bytes{0x04});
    EXPECT_EQ(host.exchange(kOsInstallService, {0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5).back(), (Bytes{0, 100}));
    host.close(kOsInstallService);
    // The device leaves on its own time after the last reply, so the test polls for it before
    // reading.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (plugged_->plugged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(plugged_->plugged());
    EXPECT_FALSE(pipe.host_read(100ms));
    // Tells a vanished device from a mere timeout, which would also have made the read above
    // return nullopt.
    EXPECT_EQ(pipe.last_result(), LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
}  // namespace calcsim::nspire
