#pragma once
// The window as the back end sees it: the place its events go.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessarel::events {

class Window {
public:
    virtual ~Window() = default;
    // Sends `name` with `payload` to the page. May be called from any thread and
    // never blocks; a failure carries the shell's error text.
    virtual std::expected<void, std::string> emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Copies of the handle travel with every thread and request that sends events.
using WindowHandle = std::shared_ptr<Window>;

// Emits; an event the shell cannot deliver is reported on standard error as its
// error text and a line feed, and the caller carries on.
void emit_event(Window& window, std::string_view name, const nlohmann::json& payload);

}  // namespace tessarel::events
