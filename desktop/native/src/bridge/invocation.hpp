#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bridge/reply.hpp"
#include "events/window.hpp"

namespace tessarel::bridge {

// One call of the page, as the shell hands it over.
struct Invocation {
    std::string name;
    nlohmann::json args;  // an object; keys a command does not read are ignored
    events::WindowHandle window;
    Reply reply;
};

}  // namespace tessarel::bridge
