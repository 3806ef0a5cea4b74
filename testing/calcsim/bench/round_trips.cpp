// Prints how many bulk round trips (one OUT transfer, its echo read back) per
// second go through the simulator, for a few transfer sizes.
#include <fmt/format.h>

#include <cstdio>

#include "calcsim/preload.hpp"
#include "calcsim/round_trips.hpp"
#include "calcsim/testbed.hpp"

int main(int, char** argv) {
    if (const std::string failed = calcsim::run_under_preload(argv, ""); !failed.empty()) {
        std::fprintf(stderr, "cannot restart under the umockdev preload: %s\n", failed.c_str());
        return 1;
    }
    calcsim::Testbed testbed;
    fmt::print("bulk round trips per second through the simulator (echo device, full speed)\n");
    std::uint8_t address = 1;
    for (const std::size_t size : {16, 64, 254, 1024, 16384}) {
        const auto rate = calcsim::echo_round_trips_per_second(testbed, size, std::chrono::seconds(1), 9, address++);
        if (!rate) {
            std::fprintf(stderr, "%s\n", rate.error().c_str());
            return 1;
        }
        fmt::print("{:>6} bytes: {:>7.0f} round trips/s\n", size, *rate);
    }
    return 0;
}
