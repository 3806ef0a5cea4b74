/*
 * Starts request threads and words what becomes of a request. A body that answers logs its own
 * request line; when no answer comes, the waiting side logs one instead, sends the page a
 * `deviceError` and returns the same message to the command. The thread is detached, so a body
 * that finishes after its waiter gave up still logs its own line, and one request can leave two.
 */
#include "device/request_runner.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "device/device_error.hpp"
#include "log/log.hpp"

namespace tessarel::device {

namespace {

struct UnansweredText {
    std::string_view outcome;  // of the request line
    std::string_view message;  // for the page
};

constexpr UnansweredText unanswered_text(detail::Unanswered why) {
    switch (why) {
        case detail::Unanswered::TimedOut:
            return {"TIMED OUT, no answer", "The calculator is not responding. Unplug it and plug it back in."};
        case detail::Unanswered::Stopped:
            return {"I/O thread stopped", "Internal error: the calculator I/O thread stopped"};
    }
    // Reached only by a value outside the enumeration; both texts are then empty.
    return {};
}

}  // namespace

std::string failed_outcome(std::string_view error) { return fmt::format("failed ({})", error); }

void log_request_line(std::string_view name, DevId id, std::string_view outcome, RequestClock::time_point start) {
    const auto elapsed = RequestClock::now() - start;
    // Whole seconds and the remainder are converted apart: 2.34 s becomes 2 + 340,000,000 / 1e9
    // and prints as 2.3.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    log::log_line(fmt::format("{} {}:{} {} after {:.1f} s", name, unsigned{id.bus_number}, unsigned{id.address},
                              outcome, seconds));
}

namespace detail {

void start_detached(std::move_only_function<void()> work) {
    try {
        // An exception leaving a thread's function would end the program, hence the catch-all
        // inside. The lambda is mutable because calling `work` needs a non-const object.
        std::thread([work = std::move(work)]() mutable noexcept {
            try {
                work();
            } catch (...) {
                // The body's sending end goes with `work`: the waiter sees a closed channel.
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread: `work` is gone unrun, and with it the sending end.
    }
}

std::string report_unanswered(events::Window& window, std::string_view name, DevId id,
                              RequestClock::time_point start, Unanswered why) {
    const auto text = unanswered_text(why);
    log_request_line(name, id, text.outcome, start);
    DeviceError error{id.bus_number, id.address, std::string(text.message)};
    events::emit_event(window, "deviceError", serialize_device_error(error));
    return error.message;
}

}  // namespace detail

}  // namespace tessarel::device
