#pragma once
// The bus watcher where libusb has no hot-plug support: once a second it
// compares the bus with the registry.

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/dev_id.hpp"
#include "device/probe.hpp"
#include "events/window.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

class PollingWatcher {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // The rules count whole seconds on `now`, starting from the construction.
    PollingWatcher(events::WindowHandle window, ProbeFn probe = probe_device, Now now = Clock::now);

    // One tick of poll_devices, without its sleep.
    void tick();

private:
    struct FailedAdd {
        std::string text;
        Clock::time_point when;
    };

    // Whole seconds since `since`; 0 when the clock would give a negative span.
    long long seconds_since(Clock::time_point since) const;
    void remove_gone(const std::vector<DevId>& present);
    void recheck_needing_driver();
    void try_to_add(const usb::DeviceRef& device);

    events::WindowHandle window_;
    ProbeFn probe_;
    Now now_;
    std::unordered_map<DevId, FailedAdd, DevIdHash> failed_adds_;
    std::unordered_map<DevId, Clock::time_point, DevIdHash> first_seen_;
    Clock::time_point last_recheck_;
};

}  // namespace tessarel::device
