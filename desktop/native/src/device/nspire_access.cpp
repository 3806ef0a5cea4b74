/*
 * Finds a TI-Nspire's shared connection, locks it for one request, and drops a calculator from the
 * registry with a "removeDevice" event. A request takes its share from `get_nspire` and hands it
 * to `LockedNspire::lock`, so the registry is no longer locked while the request waits for the
 * connection's mutex.
 */
#include "device/nspire_access.hpp"

#include <type_traits>
#include <variant>

#include "device/device_registry.hpp"

namespace tessarel::device {

std::expected<SharedNspire, std::string> get_nspire(DevId id) {
    return device_registry().read([id](const DeviceMap& entries) -> std::expected<SharedNspire, std::string> {
        auto found = entries.find(id);
        if (found == entries.end()) return std::unexpected("Failed to find device");
        return std::visit(
            [](const auto& state) -> std::expected<SharedNspire, std::string> {
                using State = std::decay_t<decltype(state)>;
                if constexpr (std::is_same_v<State, NspireOpen>) return state.connection;
                else if constexpr (std::is_same_v<State, Ti89Open>) return std::unexpected("Not a TI-Nspire");
                else return std::unexpected("Device closed");
            },
            found->second.state);
    });
}

void forget_device(events::Window& window, DevId id) {
    // The removed entry, and with it the registry's share, goes only after the lock.
    auto removed = device_registry().remove(id);
    events::emit_event(window, "removeDevice", id);
}

std::optional<LockedNspire> LockedNspire::lock(SharedNspire connection) {
    std::unique_lock lock(connection->mutex);
    // Read only once the mutex is held, because a request that fails sets it under that mutex.
    if (connection->broken) return std::nullopt;
    // Moving the share leaves the mutex where it is, so the lock stays valid.
    return LockedNspire(std::move(connection), std::move(lock));
}

}  // namespace tessarel::device
