#pragma once
// An open TI-89 Titanium's connection, shared like the TI-Nspire's. Both
// records are empty until the TI-89 support fills them.

#include <memory>
#include <mutex>

namespace tessarel::device {

struct Ti89Connection {};

// What the TI-89 open read from the calculator.
struct Ti89Info {};

struct LockedTi89 {
    std::mutex mutex;
    Ti89Connection connection;
};

using SharedTi89 = std::shared_ptr<LockedTi89>;

}  // namespace tessarel::device
