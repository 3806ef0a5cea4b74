#pragma once
// The one door from the page to the back end.

#include <span>

#include "bridge/command.hpp"
#include "bridge/invocation.hpp"

namespace tessarel::bridge {

// Matches the name against `table` byte for byte, answers a Loop row before
// returning and starts a Task row on a thread of its own. Every call is
// answered exactly once; an exception escaping a command rejects it.
void dispatch(std::span<const Command> table, Invocation invocation);

// What the shell installs: dispatch over the program's command table. Called
// on the event-loop thread.
void invoke_handler(Invocation invocation);

}  // namespace tessarel::bridge
