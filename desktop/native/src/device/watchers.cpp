/*
 * Runs the background threads that follow the USB bus. A liveness thread starts in either mode;
 * beside it runs a polling thread or, with hot-plug, a libusb callback and the thread that handles
 * libusb's events. Each loop ends through its thread's stop token, which the destructor triggers
 * before it joins. If libusb can't be initialised, the set stays empty and its destructor has
 * nothing to stop.
 */
#include "device/watchers.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "device/hotplug_watcher.hpp"
#include "device/liveness_checker.hpp"
#include "device/polling_watcher.hpp"
#include "device/process_lifetime.hpp"
#include "device/watcher_thread.hpp"
#include "platform/append_file.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {
namespace {

constexpr std::chrono::seconds kPassPeriod{1};

// Sleeps a pass period; false when a stop was requested meanwhile.
bool wait_a_pass(const std::stop_token& stop) {
    // Nobody notifies this condition, and the false predicate makes spurious wake-ups go back to
    // sleep. The wait therefore ends through the period or the stop token, which wakes it early.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, kPassPeriod, [] { return false; });
    return !stop.stop_requested();
}

void check_devices_alive(const std::stop_token& stop, events::WindowHandle window) {
    LivenessChecker checker(std::move(window));
    while (wait_a_pass(stop)) checker.pass();
}

void poll_devices(const std::stop_token& stop, events::WindowHandle window, ProbeFn probe) {
    PollingWatcher watcher(std::move(window), std::move(probe));
    while (wait_a_pass(stop)) watcher.tick();
}

bool hot_plug_chosen(BusWatch choice) {
    // An explicit HotPlug is taken without asking libusb; lacking support then shows up as a
    // failed registration.
    if (choice == BusWatch::Libusb) return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    return choice == BusWatch::HotPlug;
}

}  // namespace

WatcherThreads::WatcherThreads(events::WindowHandle window, BusWatch choice, ProbeFn probe) {
    // Without libusb there is nothing to watch.
    if (auto ready = usb::init_default_context(); !ready) {
        platform::write_to_standard_error(std::string(usb::usb_error_text(ready.error())) + "\n");
        return;
    }
    threads_.push_back(start_watcher_thread(
        [window](std::stop_token stop) { check_devices_alive(stop, window); }));

    if (!hot_plug_chosen(choice)) {
        threads_.push_back(start_watcher_thread([window, probe = std::move(probe)](std::stop_token stop) {
            poll_devices(stop, window, probe);
        }));
        return;
    }

    // Built before the registration because libusb is given its raw pointer, and the callback may
    // run as soon as it is registered.
    hotplug_ = std::make_unique<HotplugWatcher>(window, std::move(probe));
    libusb_hotplug_callback_handle handle = 0;
    // Flags 0: calculators already present are found by the page's enumerate.
    const int rc = libusb_hotplug_register_callback(
        nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, kTexasInstruments,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &HotplugWatcher::notify, hotplug_.get(), &handle);
    // A failed registration is reported and startup goes on; `registration_` stays empty, so the
    // destructor skips the deregistration.
    if (rc < 0)
        platform::write_to_standard_error(std::string(usb::usb_error_text(usb::usb_error_from_code(rc))) + "\n");
    else
        registration_ = handle;
    threads_.push_back(start_watcher_thread([](std::stop_token stop) { usb_event_thread(stop); }));
}

WatcherThreads::~WatcherThreads() {
    if (registration_) libusb_hotplug_deregister_callback(nullptr, *registration_);
    // Every thread is asked to stop before the first join, and before the interrupt, so an event
    // wait that it ends finds the stop already requested.
    for (auto& thread : threads_) thread.request_stop();
    if (hotplug_) libusb_interrupt_event_handler(nullptr);
    threads_.clear();  // joins
}

void start_watchers(events::WindowHandle window, BusWatch choice) {
    // The static is built by the first call alone, so later arguments are ignored.
    static ProcessLifetime<WatcherThreads> running(std::move(window), choice);
}

}  // namespace tessarel::device
