/*
 * Hands events to the window and absorbs delivery failures, so that callers need no error path of
 * their own.
 */
#include "events/window.hpp"

#include <cstdio>

namespace tessarel::events {

void emit_event(Window& window, std::string_view name, const nlohmann::json& payload) {
    if (auto sent = window.emit(name, payload); !sent) {
        std::string line = sent.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace tessarel::events
