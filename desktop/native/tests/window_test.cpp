/*
 * Checks that emit_event hands an event's name and payload to the window, and that a refusal by
 * the window ends as a line on standard error.
 */
#include "events/window.hpp"

#include <gtest/gtest.h>

#include "support/recording_window.hpp"

namespace {

TEST(EmitEvent, DeliveredEventsReachTheWindow) {
    tessarel::testing::RecordingWindow window;
    tessarel::events::emit_event(window, "removeDevice", {{"busNumber", 1}, {"address", 5}});
    auto events = window.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "removeDevice");
    // nlohmann::json keeps object keys sorted, so address comes before busNumber despite the order
    // given.
    EXPECT_EQ(events[0].payload.dump(), R"({"address":5,"busNumber":1})");
}

TEST(EmitEvent, RefusedEventIsReportedOnStandardError) {
    tessarel::testing::RecordingWindow window;
    window.refuse_with("the window is gone");
    ::testing::internal::CaptureStderr();
    tessarel::events::emit_event(window, "progress", nlohmann::json::object());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the window is gone\n");
}

}  // namespace
