#include "bridge/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "bridge/command_table.hpp"

namespace tessarel::bridge {

namespace {

void answer(const Command& command, Invocation& invocation) {
    Outcome outcome;
    try {
        outcome = command.run(invocation.args, invocation.window);
    } catch (const std::exception& error) {
        outcome = std::unexpected(fmt::format("command {} failed: {}", command.name, error.what()));
    } catch (...) {
        outcome = std::unexpected(fmt::format("command {} failed", command.name));
    }
    if (outcome) std::move(invocation.reply).resolve(*outcome);
    else std::move(invocation.reply).reject(outcome.error());
}

}  // namespace

void dispatch(std::span<const Command> table, Invocation invocation) {
    auto row = std::ranges::find(table, std::string_view(invocation.name), &Command::name);
    if (row == table.end()) {
        std::move(invocation.reply).reject(fmt::format("command {} not found", invocation.name));
        return;
    }
    if (row->where == Where::Loop) {
        answer(*row, invocation);
        return;
    }
    // A device command may hold its thread for minutes, so each task gets a
    // thread of its own and none waits for a free one. Nobody joins it.
    try {
        std::thread([command = *row, invocation = std::move(invocation)]() mutable {
            answer(command, invocation);
        }).detach();
    } catch (const std::system_error&) {
        // The task, and the reply it carried, is gone: its reply has rejected.
    }
}

void invoke_handler(Invocation invocation) { dispatch(command_table(), std::move(invocation)); }

}  // namespace tessarel::bridge
