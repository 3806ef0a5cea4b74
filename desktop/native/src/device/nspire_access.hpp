#pragma once
// How a TI-Nspire request reaches its calculator: the shared connection from
// the registry, its mutex with the broken-connection rule, and the removal of
// a calculator that the library reports gone.

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "device/dev_id.hpp"
#include "device/nspire_connection.hpp"
#include "events/window.hpp"
#include "vorpa/calc_error.hpp"

namespace tessarel::device {

// A new share of an open TI-Nspire's connection, not locked: "Failed to find
// device", "Not a TI-Nspire" or "Device closed" otherwise. Holds the registry's
// read side only for the lookup.
std::expected<SharedNspire, std::string> get_nspire(DevId id);

// Removes the calculator from the registry and tells the page, also when a
// watcher removed it first.
void forget_device(events::Window& window, DevId id);

// Passes `result` through; a "No device found" first makes the calculator
// forgotten. Called with the connection's mutex held, which is why the
// registry lock comes second.
template <class T>
vorpa::CalcResult<T> forget_if_gone(events::Window& window, DevId id, vorpa::CalcResult<T> result) {
    if (!result && result.error().kind() == vorpa::CalcError::Kind::NoDevice) forget_device(window, id);
    return result;
}

// A request's hold on a connection, from locking it to dropping its share.
// Leaving by an exception marks the connection broken: a request that died
// half-way left the calculator in a state nobody knows.
class LockedNspire {
public:
    // Waits for the mutex; none when an earlier request left the connection broken.
    static std::optional<LockedNspire> lock(SharedNspire connection);

    LockedNspire(LockedNspire&& other) noexcept = default;
    LockedNspire& operator=(LockedNspire&&) = delete;
    ~LockedNspire() {
        if (lock_ && std::uncaught_exceptions() > exceptions_at_lock_) connection_->broken = true;
    }

    vorpa::CalcHandle& handle() { return connection_->handle; }

private:
    LockedNspire(SharedNspire connection, std::unique_lock<std::mutex> lock)
        : connection_(std::move(connection)), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    // Unlocked before the share goes.
    SharedNspire connection_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
};

}  // namespace tessarel::device
