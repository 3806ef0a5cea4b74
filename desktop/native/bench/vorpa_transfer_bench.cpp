// Uploads and downloads a 256 KiB file through simulated TI-Nspire CX and CX II
// calculators and prints the bytes per second achieved, next to the ceiling the
// simulator itself sets: the same number of bulk round trips through an echo
// device, one per packet.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "calcsim/echo.hpp"
#include "calcsim/nspire.hpp"
#include "calcsim/preload.hpp"
#include "calcsim/testbed.hpp"
#include "usb/usb_handles.hpp"
#include "vorpa/calc_handle.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarel::usb::DeviceHandle;

// 262144 bytes, a multiple of neither model's chunk size, so the last packet of a transfer is a
// partly filled one.
constexpr std::size_t kFileSize = 256 * 1024;
constexpr unsigned kEchoTimeoutMs = 2000;

// One simulated calculator and the figures its ceiling is worked out from. The chunk decides how
// many packets the file needs and packet_size how large each echo transfer is; neither is passed
// to the calculator connection, so a wrong value shifts the ceiling and leaves the achieved rate
// alone.
struct Model {
    const char* name;
    calcsim::nspire::Config config;
    std::size_t chunk;        // file bytes per packet
    std::size_t packet_size;  // bytes of one packet on the wire
};

// Devices are told apart by address alone, so each plugged device needs its own. Errors from
// listing and opening are passed on; NotFound means that no listed device had the address.
tessarel::usb::UsbResult<DeviceHandle> open_at(std::uint8_t address) {
    auto list = tessarel::usb::DeviceList::get();
    if (!list) return std::unexpected(list.error());
    for (const auto& device : list->devices())
        if (device.address() == address) return DeviceHandle::open(device);
    return std::unexpected(tessarel::usb::UsbError::NotFound);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds for `trips` round trips of `size` bytes through the echo device; negative on failure.
double echo_seconds(DeviceHandle& echo, std::size_t size, std::size_t trips) {
    // The reply buffer has 64 bytes to spare, because a libusb bulk read fails when the device
    // sends more than the buffer holds.
    std::vector<std::uint8_t> out(size, 0x5A), in(size + 64);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < trips; ++i) {
        int moved = 0;
        // The read starts only once the write has succeeded, so one packet is under way at a time.
        // The timeout applies to each of the two transfers, not to the whole trip.
        if (libusb_bulk_transfer(echo.get(), calcsim::kEchoOut, out.data(), static_cast<int>(out.size()), &moved,
                                 kEchoTimeoutMs) != 0 ||
            libusb_bulk_transfer(echo.get(), calcsim::kEchoIn, in.data(), static_cast<int>(in.size()), &moved,
                                 kEchoTimeoutMs) != 0)
            return -1;
    }
    return seconds_since(start);
}

// Ten digits and the unit fill the 14 characters of a rate column: 262144 bytes in 0.5 seconds
// give 524288 B/s behind four spaces.
std::string rate(double bytes, double seconds) { return fmt::format("{:>10.0f} B/s", bytes / seconds); }

}  // namespace

int main(int, char** argv) {
    // This comes before any other setup, since a restarted process runs main from the top again.
    // An empty text means that the run can go on.
    if (const std::string failed = calcsim::run_under_preload(argv, ""); !failed.empty()) {
        std::fprintf(stderr, "cannot restart under the umockdev preload: %s\n", failed.c_str());
        return 1;
    }
    calcsim::Testbed testbed;
    // The wire sizes come to 270 and 1472 bytes. In the sums, 16 is the service packet header and
    // the lone 4 is the length field of a big packet.
    std::vector<Model> models{
        {"CX", calcsim::nspire::cx_config(), 253, 16 + 254},
        {"CX II", calcsim::nspire::cx2_config(), 1439, 12 + 16 + 4 + 1440},
    };
    std::uint8_t address = 2;
    // The calculators get addresses 2 and 3, which leaves 4 for the echo device. The loop needs a
    // reference, as the addresses are read from these same models later.
    for (auto& model : models) model.config.usb.address = address++;
    calcsim::DeviceConfig echo_config = calcsim::echo_config();
    echo_config.address = address;

    std::vector<calcsim::nspire::Calculator> calculators;
    for (auto& model : models) {
        auto made = calcsim::nspire::make_device(model.config);
        testbed.plug(made.usb, std::move(made.model));
        calculators.push_back(made.calculator);
    }
    testbed.plug(echo_config, calcsim::make_echo_model());
    if (!tessarel::usb::init_default_context()) {
        std::fprintf(stderr, "libusb did not start\n");
        return 1;
    }
    auto echo = open_at(echo_config.address);
    if (!echo || !echo->claim_interface(0)) {
        std::fprintf(stderr, "cannot open the echo device\n");
        return 1;
    }

    std::vector<std::uint8_t> file(kFileSize);
    // Since 29 is odd, each run of 256 bytes holds every byte value once. Neither chunk size is a
    // multiple of 256, so a lost or swapped neighbouring chunk shows up in the comparison.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 29);

    fmt::print("{} KiB through the simulator; ceiling = the same number of echo round trips\n", kFileSize / 1024);
    fmt::print("{:<6} {:<9} {:>14} {:>14} {:>8}\n", "model", "direction", "achieved", "ceiling", "packets");
    for (std::size_t m = 0; m < models.size(); ++m) {
        const Model& model = models[m];
        auto usb = open_at(model.config.usb.address);
        if (!usb) {
            std::fprintf(stderr, "%s: cannot open\n", model.name);
            return 1;
        }
        auto calc = vorpa::CalcHandle::create(std::move(*usb));
        if (!calc) {
            std::fprintf(stderr, "%s: %s\n", model.name, calc.error().message().c_str());
            return 1;
        }
        // Rounds up so that the partly filled last packet counts: 1037 packets for chunks of 253
        // bytes and 183 for chunks of 1439.
        const std::size_t packets = (kFileSize + model.chunk - 1) / model.chunk;
        const double ceiling = echo_seconds(*echo, model.packet_size, packets);
        if (ceiling < 0) {
            std::fprintf(stderr, "echo round trips failed\n");
            return 1;
        }

        auto start = Clock::now();
        if (auto written = calc->write_file("/bench.tns", file, {}); !written) {
            std::fprintf(stderr, "%s upload: %s\n", model.name, written.error().message().c_str());
            return 1;
        }
        const double upload = seconds_since(start);

        std::vector<std::uint8_t> back(kFileSize);
        start = Clock::now();
        // The buffer starts out as zeros and the last file byte is 227, so a read that stops short
        // also fails the comparison.
        if (auto read = calc->read_file("/bench.tns", back, {}); !read || back != file) {
            std::fprintf(stderr, "%s download failed\n", model.name);
            return 1;
        }
        const double download = seconds_since(start);

        fmt::print("{:<6} {:<9} {:>14} {:>14} {:>8}\n", model.name, "upload", rate(kFileSize, upload),
                   rate(kFileSize, ceiling), packets);
        fmt::print("{:<6} {:<9} {:>14} {:>14} {:>8}\n", model.name, "download", rate(kFileSize, download),
                   rate(kFileSize, ceiling), packets);
    }
    return 0;
}
