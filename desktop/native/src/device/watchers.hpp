#pragma once
// Starting the watchers that keep the registry in step with the USB bus: the
// liveness checker, and either the hot-plug path or the polling watcher.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <libusb.h>

#include "device/probe.hpp"
#include "events/window.hpp"

namespace tessarel::device {

class HotplugWatcher;

enum class BusWatch {
    Libusb,   // hot-plug where libusb offers it, else polling
    HotPlug,
    Polling,
};

// The running watcher threads. Destroying the set stops them and waits for
// them (arrival threads run on to their end).
class WatcherThreads {
public:
    // A thread that can't be started ends the program. `probe` identifies the
    // calculators that the bus watcher finds.
    explicit WatcherThreads(events::WindowHandle window, BusWatch choice = BusWatch::Libusb,
                            ProbeFn probe = probe_device);
    ~WatcherThreads();
    WatcherThreads(const WatcherThreads&) = delete;
    WatcherThreads& operator=(const WatcherThreads&) = delete;

private:
    std::unique_ptr<HotplugWatcher> hotplug_;
    std::optional<libusb_hotplug_callback_handle> registration_;
    std::vector<std::jthread> threads_;
};

// Run by the first page load; later calls start nothing. The watchers run
// until the process ends.
void start_watchers(events::WindowHandle window, BusWatch choice = BusWatch::Libusb);

}  // namespace tessarel::device
