#pragma once
// Transfer progress for the page: the `progress` event, sent on the first
// library callback, on every sixth one after it, and whenever nothing remains.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "device/dev_id.hpp"
#include "events/window.hpp"

namespace tessarel::device {

struct Progress {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;
    std::uint64_t remaining = 0;  // bytes still to transfer
    std::uint64_t total = 0;
};

// {"address", "busNumber", "remaining", "total"}
nlohmann::json serialize_progress(const Progress& progress);

// One per library transfer; usable as its progress callable.
class ProgressReporter {
public:
    ProgressReporter(events::WindowHandle window, DevId id, std::uint64_t total)
        : window_(std::move(window)), total_(total), id_(id) {}

    void operator()(std::uint64_t remaining);

private:
    events::WindowHandle window_;
    std::uint64_t total_;
    std::int32_t calls_ = 0;
    DevId id_;
};

}  // namespace tessarel::device
