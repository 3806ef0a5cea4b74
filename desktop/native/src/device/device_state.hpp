#pragma once
// What is open on a known calculator. Dropping a state lets go of the entry's
// share of the connection.

#include <variant>

#include "device/nspire_connection.hpp"
#include "device/ti89_connection.hpp"
#include "vorpa/info.hpp"

namespace tessarel::device {

struct NotOpen {};

struct NspireOpen {
    vorpa::Info info;  // as read at open
    SharedNspire connection;
};

struct Ti89Open {
    Ti89Info info;
    SharedTi89 connection;
};

using DeviceState = std::variant<NotOpen, NspireOpen, Ti89Open>;

inline bool is_open(const DeviceState& state) { return !std::holds_alternative<NotOpen>(state); }

}  // namespace tessarel::device
