#pragma once
// Every device request runs on a thread of its own while the command's task
// waits for the answer with the request's time-out. A calculator that stops
// answering costs the command an error text, a request line and a
// `deviceError` event, never a hung task.

#include <array>
#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/answer_channel.hpp"
#include "device/busy_set.hpp"
#include "device/dev_id.hpp"
#include "events/window.hpp"

namespace tessarel::device {

using RequestClock = std::chrono::steady_clock;
// None: the request may take as long as it takes (a transfer), and marks its
// calculator busy meanwhile.
using Timeout = std::optional<std::chrono::nanoseconds>;

template <class T>
using RequestResult = std::expected<T, std::string>;

struct RequestTimeout {
    std::string_view name;
    std::optional<std::chrono::seconds> timeout;
};

inline constexpr std::array<RequestTimeout, 19> kRequestTimeouts{{
    {"list_dir", std::chrono::seconds(20)},
    {"update_device", std::chrono::seconds(20)},
    {"delete_dir", std::chrono::seconds(20)},
    {"delete_file", std::chrono::seconds(20)},
    {"create_nspire_dir", std::chrono::seconds(20)},
    {"copy", std::chrono::seconds(20)},
    {"open_device", std::chrono::seconds(30)},
    {"upload_file", std::nullopt},
    {"download_file", std::nullopt},
    {"move_file", std::nullopt},
    {"upload_os", std::nullopt},
    {"ti89_info", std::chrono::seconds(20)},
    {"ti89_list", std::chrono::seconds(20)},
    {"ti89_delete", std::chrono::seconds(20)},
    {"ti89_new_folder", std::chrono::seconds(20)},
    {"ti89_open", std::chrono::seconds(30)},
    {"ti89_send", std::nullopt},
    {"ti89_send_os", std::nullopt},
    {"ti89_download", std::nullopt},
}};

namespace detail {
// Not constexpr: naming a request missing from the table fails to compile.
void unknown_request_name();
}  // namespace detail

// The time-out of a request of the table, looked up while compiling.
consteval Timeout timeout_of(std::string_view name) {
    for (const auto& row : kRequestTimeouts)
        if (row.name == name) return row.timeout;
    detail::unknown_request_name();
    return std::nullopt;
}

// "failed (<error>)"
std::string failed_outcome(std::string_view error);

// Logs "<name> <bus>:<address> <outcome> after <seconds> s", the seconds since
// `start` with one decimal.
void log_request_line(std::string_view name, DevId id, std::string_view outcome, RequestClock::time_point start);

// What a request's body is given on its thread: the sending end of the answer
// channel, and what it needs for its request line.
template <class T>
class RequestThread {
public:
    RequestThread(typename AnswerChannel<RequestResult<T>>::Sender sender, RequestClock::time_point start,
                  std::string name, DevId id)
        : sender_(std::move(sender)), start_(start), name_(std::move(name)), id_(id) {}

    DevId device() const { return id_; }

    // Logs the request line ("ok" or "failed (<error>)") and then sends the
    // result; a waiter that has given up is not an error, the result is dropped.
    void answer(RequestResult<T> result) {
        log_request_line(name_, id_, result ? std::string("ok") : failed_outcome(result.error()), start_);
        sender_.send(std::move(result));
    }

private:
    typename AnswerChannel<RequestResult<T>>::Sender sender_;
    RequestClock::time_point start_;
    std::string name_;
    DevId id_;
};

// A request body as the command wrappers hand it over.
template <class T>
using RequestBody = std::move_only_function<void(RequestThread<T>)>;

namespace detail {

enum class Unanswered { TimedOut, Stopped };

// Runs `work` on a new thread that is never joined; whatever it throws ends
// the thread quietly. When the system refuses the thread, `work` is dropped
// unrun.
void start_detached(std::move_only_function<void()> work);

// The runner's own request line and `deviceError`; answers the error text.
std::string report_unanswered(events::Window& window, std::string_view name, DevId id,
                              RequestClock::time_point start, Unanswered why);

}  // namespace detail

// Runs `body` on its own thread and waits for its answer. With a time-out the
// wait ends after one period without an answer unless the calculator is busy
// with a request that has none; then it waits for further periods. A body
// that ends without answering (it threw, or its thread could not start) gives
// "Internal error: the calculator I/O thread stopped" at once. Blocks the
// caller, which must not be the event-loop thread. `window` must not be null.
template <class T, class Body>
    requires std::invocable<Body&, RequestThread<T>>
RequestResult<T> run_on_io_thread(events::WindowHandle window, DevId id, std::string name, Timeout timeout,
                                  Body body) {
    auto [sender, receiver] = AnswerChannel<RequestResult<T>>::open();
    BusyMark mark = timeout ? BusyMark() : mark_busy(id);
    const auto start = RequestClock::now();

    detail::start_detached(
        [body = std::move(body), request = RequestThread<T>(std::move(sender), start, name, id)]() mutable {
            body(std::move(request));
        });

    WaitEnd end = receiver.wait(timeout);
    while (end == WaitEnd::PeriodOver && is_busy(id)) end = receiver.wait(timeout);
    release_busy(std::move(mark));

    if (end == WaitEnd::Answered) return receiver.take();
    return std::unexpected(detail::report_unanswered(
        *window, name, id, start, end == WaitEnd::Closed ? detail::Unanswered::Stopped : detail::Unanswered::TimedOut));
}

}  // namespace tessarel::device
