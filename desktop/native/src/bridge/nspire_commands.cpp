/*
 * Connects the page's calculator commands to the device layer. Apart from closing, each command
 * builds a worker from its arguments and hands it to one shared helper, which adds the device id
 * and the time-out found under the request name and lets the runner execute it on its I/O thread.
 * The result or failure text of the runner goes back unchanged as the answer.
 */
#include "bridge/nspire_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "device/nspire_open.hpp"
#include "device/nspire_requests.hpp"
#include "device/request_runner.hpp"

namespace tessarel::bridge {

namespace {

// A request name as a template argument, so that its time-out is looked up
// in the runner's table while compiling.
template <std::size_t N>
struct RequestName {
    // Has to stay public: a class type can serve as a template argument only if its members are
    // public.
    char text[N];
    // N counts the terminating zero, so "open_device" gives N = 12 and a view of 11 characters.
    consteval RequestName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// T is deduced from the body, so callers name just the request; a worker therefore has to return a
// device::RequestBody, as a bare lambda would not match.
template <RequestName name, class T>
std::expected<T, Failure> run(events::WindowHandle window, std::uint8_t bus, std::uint8_t address,
                              device::RequestBody<T> body) {
    constexpr device::Timeout timeout = device::timeout_of(name.view());
    return device::run_on_io_thread<T>(std::move(window), device::DevId{bus, address}, std::string(name.view()),
                                       timeout, std::move(body));
}

}  // namespace

std::expected<vorpa::Info, Failure> open_device(std::uint8_t bus, std::uint8_t address, events::WindowHandle window) {
    return run<"open_device">(window, bus, address, device::open_device_worker());
}

// Goes past the runner, so it needs no window and has to be quick: its row in the command table is
// a `loop` row.
std::expected<void, Failure> close_device(std::uint8_t bus, std::uint8_t address) {
    return device::close_device(device::DevId{bus, address});
}

std::expected<vorpa::Info, Failure> update_device(std::uint8_t bus, std::uint8_t address, events::WindowHandle window) {
    // The window is passed as a plain copy to the helper and not moved, because the order in which
    // arguments are evaluated is unspecified and the worker beside it needs the same handle. The
    // commands below do likewise.
    return run<"update_device">(window, bus, address, device::update_device_worker(window));
}

std::expected<std::vector<vorpa::FileInfo>, Failure> list_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                                              events::WindowHandle window) {
    return run<"list_dir">(window, bus, address, device::list_dir_worker(window, std::move(path)));
}

std::expected<void, Failure> create_nspire_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                               events::WindowHandle window) {
    return run<"create_nspire_dir">(window, bus, address, device::create_nspire_dir_worker(window, std::move(path)));
}

std::expected<void, Failure> delete_dir(std::uint8_t bus, std::uint8_t address, std::string path,
                                        events::WindowHandle window) {
    return run<"delete_dir">(window, bus, address, device::delete_dir_worker(window, std::move(path)));
}

std::expected<void, Failure> delete_file(std::uint8_t bus, std::uint8_t address, std::string path,
                                         events::WindowHandle window) {
    return run<"delete_file">(window, bus, address, device::delete_file_worker(window, std::move(path)));
}

std::expected<void, Failure> copy(std::uint8_t bus, std::uint8_t address, std::string src, std::string dest,
                                  events::WindowHandle window) {
    return run<"copy">(window, bus, address, device::copy_worker(window, std::move(src), std::move(dest)));
}

std::expected<void, Failure> move_file(std::uint8_t bus, std::uint8_t address, std::string src, std::string dest,
                                       events::WindowHandle window) {
    return run<"move_file">(window, bus, address, device::move_file_worker(window, std::move(src), std::move(dest)));
}

// The calculator side comes first here, unlike the source-first order of copy and move_file. Both
// are strings, so the compiler won't notice a swap; keep this in step with the keys in the command
// table.
std::expected<void, Failure> upload_file(std::uint8_t bus, std::uint8_t address, std::string path, std::string src,
                                         events::WindowHandle window) {
    return run<"upload_file">(window, bus, address, device::upload_file_worker(window, std::move(path), std::move(src)));
}

std::expected<void, Failure> download_file(std::uint8_t bus, std::uint8_t address, FilePair path, std::string dest,
                                           events::WindowHandle window) {
    // Moving the text out of the pair leaves its size untouched, so both can be used in one call.
    return run<"download_file">(window, bus, address,
                                device::download_file_worker(window, std::move(path.path), path.size, std::move(dest)));
}

std::expected<void, Failure> upload_os(std::uint8_t bus, std::uint8_t address, std::string src,
                                       events::WindowHandle window) {
    return run<"upload_os">(window, bus, address, device::upload_os_worker(window, std::move(src)));
}

}  // namespace tessarel::bridge
