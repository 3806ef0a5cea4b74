#pragma once
// Starting a watcher thread; one that can't be started ends the program.

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/append_file.hpp"

namespace tessarel::device {

template <class F>
std::jthread start_watcher_thread(F&& body) {
    try {
        return std::jthread(std::forward<F>(body));
    } catch (const std::system_error& error) {
        platform::write_to_standard_error(fmt::format("Tessarel: can't start a device watcher thread: {}\n",
                                                      error.what()));
        std::abort();
    }
}

}  // namespace tessarel::device
