/*
 * Measures how many echo exchanges per second a libusb client gets from a device simulated on the
 * testbed. It plugs the echo device, finds it by bus and address, claims interface 0, then sends
 * one bulk OUT and waits for one bulk IN at a time until the run time is over. Any failing libusb
 * call ends the measurement with its name and error instead of a rate.
 */
#include "calcsim/round_trips.hpp"

#include <libusb.h>

#include <fmt/format.h>

#include <memory>

#include "calcsim/echo.hpp"

namespace calcsim {
namespace {

constexpr unsigned kTimeoutMs = 2000;

struct ContextExit {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};

std::string failed(const char* what, int code) { return fmt::format("{}: {}", what, libusb_error_name(code)); }

}  // namespace

std::expected<double, std::string> echo_round_trips_per_second(Testbed& testbed, std::size_t size,
                                                               std::chrono::milliseconds run_for, std::uint8_t bus,
                                                               std::uint8_t address) {
    DeviceConfig config = echo_config();
    config.bus = bus;
    config.address = address;
    PluggedDevice& device = testbed.plug(config, make_echo_model());
    // Declared before the context and the handle, so it is destroyed after them: on each return
    // path the handle closes and libusb exits before the device is unplugged.
    struct Unplug {
        PluggedDevice& device;
        ~Unplug() { device.unplug(); }
    } unplug_at_end{device};

    // A context made after the plug finds the device at once.
    libusb_context* raw_context = nullptr;
    if (const int result = libusb_init(&raw_context); result != 0) return std::unexpected(failed("libusb_init", result));
    const std::unique_ptr<libusb_context, ContextExit> context{raw_context};
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    libusb_device_handle* raw_handle = nullptr;
    int opened = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
            opened = libusb_open(list[i], &raw_handle);
        }
    }
    // The 1 also drops the list's references to the devices; an opened handle holds its own. A
    // negative count means there is no list to free, and opened still says not found.
    if (count >= 0) libusb_free_device_list(list, 1);
    if (opened != 0) return std::unexpected(failed("opening the echo device", opened));
    const std::unique_ptr<libusb_device_handle, HandleClose> handle{raw_handle};
    if (const int result = libusb_claim_interface(handle.get(), 0); result != 0) {
        return std::unexpected(failed("claiming the echo device", result));
    }

    Bytes out(size, 0x5A);
    Bytes in(size + 64);
    long trips = 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration{};
    while (elapsed < run_for) {
        int moved = 0;
        if (const int result = libusb_bulk_transfer(handle.get(), kEchoOut, out.data(), static_cast<int>(out.size()),
                                                    &moved, kTimeoutMs);
            result != 0) {
            return std::unexpected(failed("bulk OUT", result));
        }
        if (const int result = libusb_bulk_transfer(handle.get(), kEchoIn, in.data(), static_cast<int>(in.size()),
                                                    &moved, kTimeoutMs);
            result != 0) {
            return std::unexpected(failed("bulk IN", result));
        }
        ++trips;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    // Elapsed was read after the last full trip, so it can exceed run_for: 500 trips in 2.5 s give
    // 200.
    return static_cast<double>(trips) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace calcsim
