/*
 * Ties each command name the page may send to the function that answers it, the argument keys to
 * read for it and the place it runs. The dispatcher searches these rows by name and answers a
 * `loop` row on the calling thread, while a `task` row gets a thread of its own.
 */
#include "bridge/command_table.hpp"

#include "bridge/nspire_commands.hpp"
#include "bridge/os_commands.hpp"
#include "device/drop_plan.hpp"
#include "device/enumerate.hpp"

namespace tessarel::bridge {

// Keys are matched to parameters by position, so a row must follow its function's parameter order.
std::span<const Command> command_table() {
    // Keys in the order they are read; the window is not a key.
    static const Command rows[] = {
        task<&device::enumerate>("enumerate"),
        task<&open_device>("open_device", "busNumber", "address"),
        loop<&close_device>("close_device", "busNumber", "address"),
        task<&update_device>("update_device", "busNumber", "address"),
        task<&list_dir>("list_dir", "busNumber", "address", "path"),
        task<&create_nspire_dir>("create_nspire_dir", "busNumber", "address", "path"),
        task<&delete_dir>("delete_dir", "busNumber", "address", "path"),
        task<&delete_file>("delete_file", "busNumber", "address", "path"),
        task<&copy>("copy", "busNumber", "address", "src", "dest"),
        task<&move_file>("move_file", "busNumber", "address", "src", "dest"),
        task<&upload_file>("upload_file", "busNumber", "address", "path", "src"),
        task<&download_file>("download_file", "busNumber", "address", "path", "dest"),
        task<&upload_os>("upload_os", "busNumber", "address", "src"),
        task<&device::plan_drop>("plan_drop", "paths"),
        loop<&os_target>("os_target", "osExtension"),
        task<&download_os>("download_os", "osExtension"),
    };
    // The span stays valid after the return because the rows are static.
    return rows;
}

}  // namespace tessarel::bridge
