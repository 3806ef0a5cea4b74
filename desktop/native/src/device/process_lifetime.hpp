#pragma once
// Storage for an object that lives until the process ends. It is never
// destroyed, so threads still running while the process exits (watchers,
// request threads) never meet a dead object, and no open calculator is
// closed from the exit path.

#include <utility>

namespace tessarel::device {

template <class T>
union ProcessLifetime {
    template <class... Args>
    explicit ProcessLifetime(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~ProcessLifetime() {}
    ProcessLifetime(const ProcessLifetime&) = delete;
    ProcessLifetime& operator=(const ProcessLifetime&) = delete;

    T value;
};

}  // namespace tessarel::device
