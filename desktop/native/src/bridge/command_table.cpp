#include "bridge/command_table.hpp"

#include "bridge/os_commands.hpp"
#include "device/drop_plan.hpp"
#include "device/enumerate.hpp"

namespace tessarel::bridge {

std::span<const Command> command_table() {
    // Keys in the order they are read; the window is not a key.
    static const Command rows[] = {
        task<&device::enumerate>("enumerate"),
        task<&device::plan_drop>("plan_drop", "paths"),
        loop<&os_target>("os_target", "osExtension"),
        task<&download_os>("download_os", "osExtension"),
    };
    return rows;
}

}  // namespace tessarel::bridge
