/*
 * Keeps the registry in step with the calculators on the bus, one comparison per `tick`. A tick
 * first drops what it remembers about absent calculators, then removes their entries, rechecks
 * those that need a driver when that is due, and finally tries to add what is present but not
 * registered. `failed_adds_` and `first_seen_` carry the waiting times from tick to tick. Registry
 * changes are logged and sent to the page as "addDevice" or "removeDevice".
 */
#include "device/polling_watcher.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/device.hpp"
#include "device/device_registry.hpp"
#include "log/log.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {
namespace {

// Waits before accepting a calculator that needs a driver, while the
// system may still be installing one.
constexpr long long kNeedsDriverDelaySeconds = 4;
// Spares a calculator that can't be added from being probed on every tick.
constexpr long long kRetryAfterFailureSeconds = 10;
constexpr long long kRecheckSeconds = 3;

// The supported calculators on the bus; a device whose descriptor can't be
// read counts as absent.
std::vector<usb::DeviceRef> filter_ti_devices(const std::vector<usb::DeviceRef>& listed) {
    std::vector<usb::DeviceRef> kept;
    for (const auto& device : listed) {
        auto descriptor = device.descriptor();
        if (descriptor && is_supported_calculator(*descriptor)) kept.push_back(device);
    }
    return kept;
}

bool holds(const std::vector<DevId>& ids, DevId id) { return std::ranges::find(ids, id) != ids.end(); }

// Copied out of the registry, so that the probing happens after its lock is released.
struct NeedingDriver {
    DevId id;
    usb::DeviceRef device;
};

}  // namespace

// `last_recheck_` calls `now_`, which works because `now_` is declared, and so initialized, before
// it.
PollingWatcher::PollingWatcher(events::WindowHandle window, ProbeFn probe, Now now)
    : window_(std::move(window)), probe_(std::move(probe)), now_(std::move(now)), last_recheck_(now_()) {}

long long PollingWatcher::seconds_since(Clock::time_point since) const {
    const auto elapsed = now_() - since;
    if (elapsed.count() < 0) return 0;
    // The cast cuts fractions off: 3.9 seconds count as 3, so a limit of 4 is met only after four
    // full seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

void PollingWatcher::tick() {
    auto list = usb::DeviceList::get();
    // A failed listing is not an empty bus: going on with no devices would remove every calculator
    // from the registry.
    if (!list) {
        log::log_line(fmt::format("poll: no USB device list ({})", usb::usb_error_text(list.error())));
        return;
    }
    const std::vector<usb::DeviceRef> calculators = filter_ti_devices(list->devices());
    std::vector<DevId> present;
    for (const auto& device : calculators) present.push_back(dev_id_of(device));

    // A calculator that left the bus starts afresh if its id returns, with no retry wait and a new
    // driver delay.
    std::erase_if(failed_adds_, [&](const auto& item) { return !holds(present, item.first); });
    std::erase_if(first_seen_, [&](const auto& item) { return !holds(present, item.first); });

    remove_gone(present);
    if (seconds_since(last_recheck_) >= kRecheckSeconds) {
        last_recheck_ = now_();
        recheck_needing_driver();
    }
    // Works on the list taken at the start of the tick, so a calculator that the recheck just
    // removed is tried again at once if it was in that list.
    for (const auto& device : calculators) try_to_add(device);
}

void PollingWatcher::remove_gone(const std::vector<DevId>& present) {
    // The ids are collected first and removed afterwards, since erasing entries while walking the
    // map would upset the loop.
    const std::vector<DevId> gone = device_registry().read([&](const DeviceMap& entries) {
        std::vector<DevId> ids;
        for (const auto& item : entries)
            if (!holds(present, item.first)) ids.push_back(item.first);
        return ids;
    });
    for (DevId id : gone) {
        // Nothing comes back when the entry was already removed elsewhere, and then the log line
        // and event are not repeated.
        if (auto removed = device_registry().remove(id)) {
            log::log_line(fmt::format("calculator {}:{} unplugged", id.bus_number, id.address));
            events::emit_event(*window_, "removeDevice", id);
        }
    }
}

void PollingWatcher::recheck_needing_driver() {
    const std::vector<NeedingDriver> needing = device_registry().read([](const DeviceMap& entries) {
        std::vector<NeedingDriver> found;
        for (const auto& [id, entry] : entries)
            if (entry.needs_driver) found.push_back({id, entry.device});
        return found;
    });
    for (const auto& [id, device] : needing) {
        // Without logging, as the same answer would otherwise fill the log every few seconds.
        auto probed = probe_(device, false);
        // A failed probe leaves the entry for the next recheck. With `probe_device`, an `Access`
        // error gives an entry without `needs_driver`, so it counts as usable here.
        if (!probed || probed->entry.needs_driver) continue;
        // Its driver was switched: it comes back on a later tick as a new device.
        if (auto removed = device_registry().remove(id)) {
            log::log_line(fmt::format("calculator {}:{} can be used now", id.bus_number, id.address));
            events::emit_event(*window_, "removeDevice", id);
        }
    }
}

void PollingWatcher::try_to_add(const usb::DeviceRef& device) {
    const DevId id = dev_id_of(device);
    if (device_registry().contains(id)) return;
    if (auto failed = failed_adds_.find(id);
        failed != failed_adds_.end() && seconds_since(failed->second.when) < kRetryAfterFailureSeconds)
        return;

    const ProductFlags flags = read_product_flags(device);
    // `try_emplace` keeps an earlier time, so the span runs from the first attempt: first tried at
    // second 10, a calculator has 4 at second 14, and from then on the probe logs and a missing
    // driver is accepted.
    const long long seen_for = seconds_since(first_seen_.try_emplace(id, now_()).first->second);
    auto probed = probe_(device, seen_for >= kNeedsDriverDelaySeconds);
    if (!probed) {
        // No failure is recorded, so the next tick tries again without the ten-second wait.
        if (probed.error() == usb::UsbError::Busy) return;
        std::string text(usb::usb_error_text(probed.error()));
        auto failed = failed_adds_.find(id);
        // The same failure is logged once, while its time is renewed below on each attempt.
        if (failed == failed_adds_.end() || failed->second.text != text)
            log::log_line(fmt::format("calculator {}:{} could not be added ({})", id.bus_number, id.address, text));
        failed_adds_.insert_or_assign(id, FailedAdd{std::move(text), now_()});
        return;
    }

    DeviceEntry& entry = probed->entry;
    // `first_seen_` stays as it is, so later ticks can reach the limit. Calculators that need no
    // driver don't wait.
    if (seen_for < kNeedsDriverDelaySeconds && entry.needs_driver) return;
    failed_adds_.erase(id);
    first_seen_.erase(id);
    log::log_line(fmt::format("calculator {}:{} plugged in: {}{}", id.bus_number, id.address, entry.name,
                              entry.needs_driver ? ", needs a driver" : ""));
    // Made before the insertion, which moves `entry` away.
    Device added = make_device(id, entry.name, flags, entry.needs_driver);
    // enumerate may have added it meanwhile.
    if (device_registry().insert_if_absent(id, std::move(entry))) events::emit_event(*window_, "addDevice", added);
}

}  // namespace tessarel::device
