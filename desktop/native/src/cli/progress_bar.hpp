#pragma once
// A terminal progress bar for one transfer: drawn in place on standard error,
// redrawn by a steady tick, ended by finishing or abandoning it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessarel::cli {

// Where a bar goes. Not a terminal: no bar is drawn, only its final message is
// written once as a plain line, so logs and scripts see the outcome.
struct BarOutput {
    bool terminal;
    std::function<void(std::string_view)> write;
};

BarOutput standard_error_output();

// What one drawing shows.
struct BarView {
    std::uint64_t position;
    std::uint64_t length;
    std::string_view message;
    std::chrono::nanoseconds elapsed;
    std::size_t ticks;  // spinner steps so far
    bool ended;
};

// "{spinner} {msg} [{elapsed}] [{bar:40}] {bytes}/{total} ({rate}, {eta})", coloured.
std::string render_bar(const BarView& view);

// 1023 B, 1.00 KiB, 2.50 MiB …
std::string human_bytes(std::uint64_t bytes);

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t length, BarOutput output = standard_error_output());
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void set_message(std::string message);
    void set_position(std::uint64_t position);

    // Redraws and advances the spinner every interval from a thread of its own.
    void enable_steady_tick(std::chrono::milliseconds interval = std::chrono::milliseconds(100));

    // Position to the end, the message replaced.
    void finish_with_message(std::string message);
    // Position kept, the message replaced.
    void abandon_with_message(std::string message);
    // Position to the end, the message kept.
    void finish();

private:
    enum class Redraw { WhenDue, Now };

    void draw_locked(Redraw redraw);
    void end(std::optional<std::uint64_t> position, std::optional<std::string> message);

    const std::uint64_t length_;
    const BarOutput output_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    std::mutex mutex_;
    std::condition_variable_any tick_wakeup_;
    std::uint64_t position_ = 0;
    std::string message_;
    std::size_t ticks_ = 0;
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_draw_;
    std::jthread ticker_;  // last: stopped and joined before the rest goes
};

}  // namespace tessarel::cli
