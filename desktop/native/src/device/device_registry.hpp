#pragma once
// The process-wide map from (bus number, address) to the calculator known
// there, behind one reader-writer lock. Every operation takes the lock itself:
// lookups the read side, changes the write side. Lock order: a connection's
// mutex may be held while taking this lock, never the other way round.

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "device/dev_id.hpp"
#include "device/device_state.hpp"
#include "usb/usb_handles.hpp"

namespace tessarel::device {

struct DeviceEntry {
    // The USB product string, or the model name when it couldn't be read.
    std::string name;
    DeviceState state = NotOpen{};
    usb::DeviceRef device;
    // libusb can't use the driver the system gave the calculator; fixed for the entry's life.
    bool needs_driver = false;
};

using DeviceMap = std::unordered_map<DevId, DeviceEntry, DevIdHash>;

class DeviceRegistry {
public:
    // Runs `f(const DeviceMap&)` under the read side and returns its result.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(entries_));
    }

    // Runs `f(DeviceMap&)` under the write side, for steps that must see and
    // change the map in one go. Entries erased inside `f` are dropped under the lock.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(entries_);
    }

    bool contains(DevId id) const;

    // The changing operations hand back what they took out, so that the caller
    // drops it (and with it maybe a connection) after the lock is released.

    // Inserts, replacing an entry of the same key; answers the replaced one.
    std::optional<DeviceEntry> insert(DevId id, DeviceEntry entry);
    // Inserts only when the key is free; otherwise `entry` is dropped. True when inserted.
    bool insert_if_absent(DevId id, DeviceEntry entry);
    std::optional<DeviceEntry> remove(DevId id);
    // Removes the entry only when it still holds this very device object.
    std::optional<DeviceEntry> remove_if_device(DevId id, const usb::DeviceRef& device);
    // Answers the previous state, or none (and changes nothing) when the key is unknown.
    std::optional<DeviceState> replace_state(DevId id, DeviceState state);

private:
    mutable std::shared_mutex mutex_;
    DeviceMap entries_;
};

// The one registry, created empty on first use and never destroyed.
DeviceRegistry& device_registry();

}  // namespace tessarel::device
