/*
 * Draws a transfer's progress as one terminal line that is rewritten in place. Callers and an
 * optional ticker thread change the state under one mutex and then ask for a drawing, which is
 * skipped if the last one was too recent. Ending the bar forces a last drawing and stops the
 * ticker; later updates draw nothing. Without a terminal, only the final message is written.
 */
#include "cli/progress_bar.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/append_file.hpp"
#include "platform/terminal.hpp"

namespace tessarel::cli {

namespace {

using namespace std::chrono_literals;

// About 15 drawings a second at most, however often progress arrives.
constexpr auto least_redraw_gap = 66ms;
constexpr std::size_t bar_width = 40;

constexpr std::array<std::string_view, 10> spinner_frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view cyan = "\x1b[36m";
constexpr std::string_view blue = "\x1b[34m";
constexpr std::string_view reset = "\x1b[0m";

std::string elapsed_precise(std::chrono::seconds elapsed) {
    const auto s = elapsed.count();
    // 3725 seconds gives 01:02:05; hours aren't wrapped at 24.
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string human_duration(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
    // From an hour on the seconds are dropped: 3725 gives "1h 02m".
    return fmt::format("{}h {:02}m", seconds / 3600, seconds / 60 % 60);
}

}  // namespace

BarOutput standard_error_output() {
    return {platform::enable_terminal_drawing_on_standard_error(), platform::write_to_standard_error};
}

std::string human_bytes(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 6> units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 2621440 bytes start as 2560 KiB and become 2.50 MiB after one step. The last unit isn't
    // divided further, which keeps the index in range.
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

std::string render_bar(const BarView& view) {
    // Clamped so that length - position below can't wrap around.
    const std::uint64_t position = std::min(view.position, view.length);
    // An empty transfer counts as full, which also avoids dividing by zero. Otherwise 512 of 2048
    // fills 10 of 40 cells.
    const std::size_t filled =
        view.length == 0 ? bar_width : static_cast<std::size_t>(position * bar_width / view.length);

    const double seconds = std::chrono::duration<double>(view.elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(position) / seconds : 0;
    // With no rate yet the remaining time shows as 0s.
    const std::uint64_t eta = rate > 0 ? static_cast<std::uint64_t>(static_cast<double>(view.length - position) / rate) : 0;

    std::string bar;
    for (std::size_t i = 0; i < bar_width; ++i) bar += i < filled ? "█" : "░";
    // The split for colouring is by bytes, and a block character takes several in UTF-8; cutting
    // by cell count would break a character apart.
    const std::size_t filled_bytes = filled * std::string_view("█").size();

    return fmt::format("{}{}{} {} [{}] [{}{}{}{}{}] {}/{} ({}/s, {})", green,
                       view.ended ? " " : spinner_frames[view.ticks % spinner_frames.size()], reset, view.message,
                       elapsed_precise(std::chrono::duration_cast<std::chrono::seconds>(view.elapsed)), cyan,
                       bar.substr(0, filled_bytes), blue, bar.substr(filled_bytes), reset, human_bytes(position),
                       human_bytes(view.length), human_bytes(static_cast<std::uint64_t>(rate)), human_duration(eta));
}

ProgressBar::ProgressBar(std::uint64_t length, BarOutput output) : length_(length), output_(std::move(output)) {}

// Stops the ticker without drawing, so a bar destroyed before it was ended gets no final message
// or line end.
ProgressBar::~ProgressBar() {
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::set_message(std::string message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
    // If this drawing is skipped, the new message is still stored and appears with the next one.
    draw_locked(Redraw::WhenDue);
}

void ProgressBar::set_position(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    position_ = std::min(position, length_);
    draw_locked(Redraw::WhenDue);
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
    // At most one ticker runs at a time, and none without a terminal.
    if (!output_.terminal || ticker_.joinable()) return;
    ticker_ = std::jthread([this, interval](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The wait releases the mutex and returns false when the interval passes, which is a tick.
        // A stop request can also make it return false, hence the second test.
        while (!tick_wakeup_.wait_for(lock, stop, interval, [this] { return ended_; }) && !stop.stop_requested()) {
            ++ticks_;
            draw_locked(Redraw::WhenDue);
        }
    });
}

void ProgressBar::finish_with_message(std::string message) { end(length_, std::move(message)); }

void ProgressBar::abandon_with_message(std::string message) { end(std::nullopt, std::move(message)); }

void ProgressBar::finish() { end(length_, std::nullopt); }

void ProgressBar::end(std::optional<std::uint64_t> position, std::optional<std::string> message) {
    {
        std::lock_guard lock(mutex_);
        // The first ending wins; later calls change and write nothing.
        if (ended_) return;
        if (position) position_ = *position;
        if (message) message_ = std::move(*message);
        // Set before the last drawing so that it shows a blank in place of the spinner.
        ended_ = true;
        if (output_.terminal) {
            draw_locked(Redraw::Now);
            output_.write("\n");
        } else {
            output_.write(message_ + "\n");
        }
    }
    // The lock is released by now: the ticker must take the mutex again to leave its wait, so
    // joining it under the lock would deadlock.
    tick_wakeup_.notify_all();
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::draw_locked(Redraw redraw) {
    if (!output_.terminal || (ended_ && redraw != Redraw::Now)) return;
    const auto now = std::chrono::steady_clock::now();
    // The first drawing has no predecessor and goes out at once.
    if (redraw == Redraw::WhenDue && last_draw_ && now - *last_draw_ < least_redraw_gap) return;
    last_draw_ = now;
    // Autowrap off while drawing: a line wider than the terminal is cut, not
    // wrapped, so the carriage return still goes back to its start.
    output_.write(fmt::format("\r\x1b[?7l{}\x1b[K\x1b[?7h",
                              render_bar({position_, length_, message_, now - started_, ticks_, ended_})));
}

}  // namespace tessarel::cli
