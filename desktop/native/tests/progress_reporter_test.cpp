/*
 * Checks how a ProgressReporter, called with the bytes left after each chunk, turns some of those
 * calls into "progress" events. A RecordingWindow stands in for the page and either keeps the
 * events or refuses them.
 */
#include "device/progress_reporter.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_window.hpp"

namespace tessarel::device {
namespace {

using tessarel::testing::RecordingWindow;

// The bytes left in each event, in the order of sending.
std::vector<std::uint64_t> reported(const RecordingWindow& window) {
    std::vector<std::uint64_t> remaining;
    for (const auto& e : window.events_named("progress")) remaining.push_back(e.payload["remaining"]);
    return remaining;
}

struct ThrottleCase {
    const char* label;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> emitted;
};

TEST(ProgressReporter, ReportsFirstEverySixthAndEveryCallWithNothingLeft) {
    // Calls 1, 7 and 13 are reported, and any call with 0. Ten calls thus give 900, 300 and the
    // final 0, while fourteen give 14, 8 and 2, and the last value, 1, is never sent.
    const ThrottleCase cases[] = {
        {"ten calls down to 0", {900, 800, 700, 600, 500, 400, 300, 200, 100, 0}, {900, 300, 0}},
        {"fourteen calls, never empty", {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {14, 8, 2}},
        {"nothing left, again and again", {0, 0, 0}, {0, 0, 0}},
        {"a single chunk", {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto window = std::make_shared<RecordingWindow>();
        // A new reporter for each case, since the count of calls belongs to it.
        ProgressReporter report(window, DevId{1, 5}, 1000);
        for (auto remaining : c.calls) report(remaining);
        EXPECT_EQ(reported(*window), c.emitted);
    }
}

TEST(ProgressReporter, PayloadCarriesThePairAndTotalWithSortedKeys) {
    auto window = std::make_shared<RecordingWindow>();
    ProgressReporter report(window, DevId{3, 17}, 4096);
    report(1024);
    auto events = window->events_named("progress");
    ASSERT_EQ(events.size(), 1u);
    // Comparing the text rather than the values also checks the order of the keys.
    EXPECT_EQ(events[0].payload.dump(), R"({"address":17,"busNumber":3,"remaining":1024,"total":4096})");
}

TEST(ProgressReporter, UndeliverableEventGoesToStandardErrorAndTheTransferGoesOn) {
    auto window = std::make_shared<RecordingWindow>();
    window->refuse_with("no page");
    ProgressReporter report(window, DevId{1, 5}, 10);
    ::testing::internal::CaptureStderr();
    report(10);
    // The second call is reported only because nothing is left, which gives the second line.
    report(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no page\nno page\n");
}

}  // namespace
}  // namespace tessarel::device
