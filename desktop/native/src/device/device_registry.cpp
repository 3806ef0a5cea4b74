/*
 * Implements the registry's operations, each under one lock taken for the whole call. The mutex
 * isn't recursive, so code running inside a `read` or `write` callback must use the map it was
 * given and not call these methods.
 */
#include "device/device_registry.hpp"

#include <mutex>

#include "device/process_lifetime.hpp"

namespace tessarel::device {

bool DeviceRegistry::contains(DevId id) const {
    std::shared_lock lock(mutex_);
    return entries_.contains(id);
}

std::optional<DeviceEntry> DeviceRegistry::insert(DevId id, DeviceEntry entry) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(id, std::move(entry));
    if (inserted) return std::nullopt;
    // try_emplace leaves its argument unmoved when the key is taken, so `entry` is still whole
    // here and can be swapped in.
    return std::exchange(it->second, std::move(entry));
}

bool DeviceRegistry::insert_if_absent(DevId id, DeviceEntry entry) {
    std::unique_lock lock(mutex_);
    return entries_.try_emplace(id, std::move(entry)).second;
}

std::optional<DeviceEntry> DeviceRegistry::remove(DevId id) {
    std::unique_lock lock(mutex_);
    auto node = entries_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::optional<DeviceEntry> DeviceRegistry::remove_if_device(DevId id, const usb::DeviceRef& device) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    // Compares the libusb device pointers, since a bus number and address can be given to another
    // device after an unplug.
    if (it == entries_.end() || it->second.device.get() != device.get()) return std::nullopt;
    auto node = entries_.extract(it);
    return std::move(node.mapped());
}

std::optional<DeviceState> DeviceRegistry::replace_state(DevId id, DeviceState state) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return std::exchange(it->second.state, std::move(state));
}

DeviceRegistry& device_registry() {
    static ProcessLifetime<DeviceRegistry> registry;
    return registry.value;
}

}  // namespace tessarel::device
