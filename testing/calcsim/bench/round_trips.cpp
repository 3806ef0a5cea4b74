// Prints how many bulk round trips (one OUT transfer, its echo read back) per
// second go through the simulator, for a few transfer sizes.
#include <libusb.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "calcsim/echo.hpp"
#include "calcsim/preload.hpp"
#include "calcsim/testbed.hpp"

namespace {

constexpr auto kRunFor = std::chrono::seconds(1);
constexpr unsigned kTimeoutMs = 2000;

struct ContextExit {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};

// Round trips per second of `size`-byte transfers; negative: a libusb error code.
double round_trips_per_second(libusb_device_handle* handle, std::size_t size) {
    calcsim::Bytes out(size, 0x5A);
    calcsim::Bytes in(size + 64);
    long trips = 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration{};
    while (elapsed < kRunFor) {
        int moved = 0;
        int result = libusb_bulk_transfer(handle, calcsim::kEchoOut, out.data(), static_cast<int>(out.size()),
                                          &moved, kTimeoutMs);
        if (result == 0) {
            result = libusb_bulk_transfer(handle, calcsim::kEchoIn, in.data(), static_cast<int>(in.size()), &moved,
                                          kTimeoutMs);
        }
        if (result != 0) return result;
        ++trips;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    return static_cast<double>(trips) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int, char** argv) {
    if (const std::string failed = calcsim::run_under_preload(argv, ""); !failed.empty()) {
        std::fprintf(stderr, "cannot restart under the umockdev preload: %s\n", failed.c_str());
        return 1;
    }
    calcsim::Testbed testbed;
    const calcsim::DeviceConfig config = calcsim::echo_config();
    testbed.plug(config, calcsim::make_echo_model());

    libusb_context* raw_context = nullptr;
    if (const int result = libusb_init(&raw_context); result != 0) {
        std::fprintf(stderr, "libusb_init: %s\n", libusb_error_name(result));
        return 1;
    }
    std::unique_ptr<libusb_context, ContextExit> context{raw_context};
    std::unique_ptr<libusb_device_handle, HandleClose> handle{
        libusb_open_device_with_vid_pid(context.get(), config.vendor_id, config.product_id)};
    if (!handle || libusb_claim_interface(handle.get(), 0) != 0) {
        std::fprintf(stderr, "cannot open and claim the simulated device\n");
        return 1;
    }

    fmt::print("bulk round trips per second through the simulator (echo device, full speed)\n");
    for (const std::size_t size : {16, 64, 254, 1024, 16384}) {
        const double rate = round_trips_per_second(handle.get(), size);
        if (rate < 0) {
            std::fprintf(stderr, "transfer failed: %s\n", libusb_error_name(static_cast<int>(rate)));
            return 1;
        }
        fmt::print("{:>6} bytes: {:>7.0f} round trips/s\n", size, rate);
    }
    return 0;
}
