/*
 * Checks run_on_io_thread, which runs a request's body on an I/O thread while the caller waits for
 * its answer. Gates hold the bodies back, so a test decides when an answer comes. The outcome is
 * read in four places: the returned result, the log, the window's "deviceError" events and the
 * busy set. The main rule is that a timed request gives up after its period, unless a request
 * without a time-out is then running on the same calculator.
 */
#include "device/request_runner.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/busy_set.hpp"
#include "support/captured_log.hpp"
#include "support/gate.hpp"
#include "support/recording_window.hpp"

namespace tessarel::device {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using tessarel::testing::CapturedLog;
using tessarel::testing::Gate;
using tessarel::testing::RecordingWindow;

constexpr DevId kCalc{1, 5};
constexpr DevId kOtherCalc{1, 6};
// Short, because several tests have to sit through it.
constexpr auto kPeriod = 100ms;
constexpr const char* kNotResponding = "The calculator is not responding. Unplug it and plug it back in.";
constexpr const char* kStopped = "Internal error: the calculator I/O thread stopped";

class RequestRunnerTest : public ::testing::Test {
protected:
    // Lets go of bodies that are still waiting, such as those whose request timed out and whose
    // gate the test never opened.
    ~RequestRunnerTest() override {
        for (auto& gate : gates_) gate->open();
    }

    // The fixture keeps every gate, so its destructor can open even one that the test passed
    // straight on.
    std::shared_ptr<Gate> new_gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

    // A body that answers `result` once `gate` opens (at once without a gate).
    static auto answering(RequestResult<int> result, std::shared_ptr<Gate> gate = nullptr) {
        // The body holds its own share of the gate, since it may go on waiting after the caller
        // has given up.
        return [result, gate](RequestThread<int> request) {
            if (gate) gate->wait();
            request.answer(result);
        };
    }

    template <class Body>
    RequestResult<int> run(DevId id, std::string name, Timeout timeout, Body body) {
        return run_on_io_thread<int>(window, id, std::move(name), timeout, std::move(body));
    }

    // Runs on a thread of its own, as a command task would.
    template <class Body>
    std::future<RequestResult<int>> start(DevId id, std::string name, Timeout timeout, Body body) {
        // The arguments are copied, as the caller's may be gone before the thread uses them. The
        // fixture itself is not, so the future has to finish within the test.
        return std::async(std::launch::async, [this, id, name, timeout, body]() mutable {
            return run(id, name, timeout, std::move(body));
        });
    }

    static void wait_until_count(DevId id, std::uint64_t count) {
        while (busy_set().count(id) != count) std::this_thread::sleep_for(1ms);
    }

    // The first member, so that the log file is redirected before a request can log.
    CapturedLog log;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

private:
    std::vector<std::shared_ptr<Gate>> gates_;
};

struct AnswerCase {
    const char* label;
    RequestResult<int> result;
    // A regular expression, as the measured seconds vary; "0\.[0-9]" still demands an answer
    // within the first second.
    const char* line;
};

TEST_F(RequestRunnerTest, BodyAnswerTravelsUnchangedWithTheBodysOwnLine) {
    const AnswerCase cases[] = {
        {"value", 42, R"(list_dir 1:5 ok after 0\.[0-9] s)"},
        {"error", std::unexpected(std::string("Path does not exist")),
         R"(list_dir 1:5 failed \(Path does not exist\) after 0\.[0-9] s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog lines;
        EXPECT_EQ(run(kCalc, "list_dir", kPeriod, answering(c.result)), c.result);
        EXPECT_THAT(lines.messages(), ElementsAre(MatchesRegex(c.line)));
    }
    // An error that the body answers with is an ordinary result, not a device error, so the window
    // hears nothing.
    EXPECT_THAT(window->events(), IsEmpty());
    EXPECT_FALSE(is_busy(kCalc));
}

TEST_F(RequestRunnerTest, IdleCalculatorTimesOutAndItsLateAnswerIsOnlyLogged) {
    auto gate = new_gate();
    const auto began = std::chrono::steady_clock::now();
    auto result = run(kCalc, "list_dir", kPeriod, answering(7, gate));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kPeriod);

    EXPECT_EQ(result, RequestResult<int>(std::unexpected(std::string(kNotResponding))));
    auto events = window->events_named("deviceError");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"address":5,"busNumber":1,"message":")" + std::string(kNotResponding) + "\"}");

    // The caller has already returned, but the body is still running and only now answers.
    gate->open();
    // The late line is written on the I/O thread, so the test must wait for it before comparing
    // the log.
    ASSERT_TRUE(log.wait_for(R"(list_dir 1:5 ok after .*)"));
    EXPECT_THAT(log.messages(), ElementsAre(MatchesRegex(R"(list_dir 1:5 TIMED OUT, no answer after 0\.[1-9] s)"),
                                            MatchesRegex(R"(list_dir 1:5 ok after [0-9]+\.[0-9] s)")));
    // Still the one event from the time-out: the late answer adds none.
    EXPECT_EQ(window->events().size(), 1u);
}

TEST_F(RequestRunnerTest, TwoRequestsWithoutTimeOutCountTwoUntilBothEnd) {
    auto first_gate = new_gate();
    auto second_gate = new_gate();
    auto first = start(kCalc, "upload_file", std::nullopt, answering(1, first_gate));
    auto second = start(kCalc, "upload_file", std::nullopt, answering(2, second_gate));
    // Both uploads must be counted before the first is released, or the counts below would depend
    // on which thread started sooner.
    wait_until_count(kCalc, 2);

    first_gate->open();
    EXPECT_EQ(first.get(), 1);
    // Read straight after the answer arrived, so a request has to drop its busy mark before its
    // caller gets the result.
    EXPECT_EQ(busy_set().count(kCalc), 1u);
    EXPECT_TRUE(is_busy(kCalc));

    // Still running after many periods of a timed request: never a time-out.
    std::this_thread::sleep_for(3 * kPeriod);
    second_gate->open();
    EXPECT_EQ(second.get(), 2);
    EXPECT_FALSE(is_busy(kCalc));
    EXPECT_THAT(window->events(), IsEmpty());
}

TEST_F(RequestRunnerTest, ListingBehindABusyUploadWaitsForItsOwnAnswer) {
    auto upload_gate = new_gate();
    auto list_gate = new_gate();
    auto upload = start(kCalc, "upload_file", std::nullopt, answering(1, upload_gate));
    wait_until_count(kCalc, 1);

    // A long period, and an answer shortly into the second: taken at once, not at its end.
    constexpr auto period = 600ms;
    // The first period ends at 600 ms with the upload still running, so the wait goes on into a
    // second one, due to end at 1200 ms.
    auto listing = start(kCalc, "list_dir", period, answering(3, list_gate));
    std::this_thread::sleep_for(period + 100ms);
    const auto released = std::chrono::steady_clock::now();
    list_gate->open();
    EXPECT_EQ(listing.get(), 3);
    // The answer is released at about 700 ms, some 500 ms before the second period ends. The limit
    // of 450 ms therefore fails a wait that looks for answers only at the end of a period.
    EXPECT_LT(std::chrono::steady_clock::now() - released, period - 150ms);

    upload_gate->open();
    EXPECT_EQ(upload.get(), 1);
    EXPECT_THAT(window->events(), IsEmpty());
    // With a time-out of 0 the log is checked without waiting for a line to appear.
    EXPECT_FALSE(log.wait_for(".*TIMED OUT.*", 1, 0ms));
}

struct BusyElsewhereCase {
    const char* label;
    DevId upload_on;
    bool upload_still_running;
};

TEST_F(RequestRunnerTest, BusyMarkHelpsOnlyItsOwnCalculatorAndOnlyWhileItLasts) {
    const BusyElsewhereCase cases[] = {
        {"another calculator's upload", kOtherCalc, true},
        {"an upload that ended before the period", kCalc, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto upload_gate = new_gate();
        auto upload = start(c.upload_on, "upload_file", std::nullopt, answering(1, upload_gate));
        wait_until_count(c.upload_on, 1);
        if (!c.upload_still_running) {
            upload_gate->open();
            // Getting the result makes sure that the upload's mark is gone before the listing
            // starts.
            EXPECT_EQ(upload.get(), 1);
        }

        // Nothing in the test opens this gate, so the listing can only end by its time-out.
        auto result = run(kCalc, "list_dir", kPeriod, answering(3, new_gate()));
        EXPECT_EQ(result, RequestResult<int>(std::unexpected(std::string(kNotResponding))));

        upload_gate->open();
        // A future gives its result only once, and the ended upload's was already taken above.
        if (c.upload_still_running) {
            EXPECT_EQ(upload.get(), 1);
        }
    }
}

struct AbnormalCase {
    const char* label;
    Timeout timeout;
    bool throws;  // otherwise it returns without answering
};

TEST_F(RequestRunnerTest, BodyEndingWithoutAnAnswerStopsTheWaitAtOnce) {
    const AbnormalCase cases[] = {
        {"throws, with a time-out", 30s, true},
        {"throws, without a time-out", std::nullopt, true},
        {"returns silently, with a time-out", 30s, false},
        {"returns silently, without a time-out", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog lines;
        // The window is shared by all the cases and its events add up, so each case checks for one
        // more than before.
        auto before = window->events_named("deviceError").size();
        const auto began = std::chrono::steady_clock::now();
        auto result = run(kCalc, "upload_os", c.timeout, [throws = c.throws](RequestThread<int>) {
            if (throws) throw std::runtime_error("body failed");
        });
        // Far below the 30 s time-out, so the wait was ended by the body and not by the clock.
        // Without a time-out, nothing else could end it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

        EXPECT_EQ(result, RequestResult<int>(std::unexpected(std::string(kStopped))));
        EXPECT_THAT(lines.messages(), ElementsAre(MatchesRegex(R"(upload_os 1:5 I/O thread stopped after 0\.[0-9] s)")));
        auto events = window->events_named("deviceError");
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().payload["message"], kStopped);
        // The cases without a time-out were marked busy, and that mark must go even when the body
        // throws.
        EXPECT_FALSE(is_busy(kCalc));
    }
}

TEST_F(RequestRunnerTest, UndeliverableDeviceErrorIsWrittenToStandardError) {
    window->refuse_with("the window is gone");
    ::testing::internal::CaptureStderr();
    // The body returns at once without an answer, which causes a device error that the window then
    // refuses.
    auto result = run(kCalc, "copy", kPeriod, [](RequestThread<int>) {});
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, RequestResult<int>(std::unexpected(std::string(kStopped))));
    // The newline in front means that the message starts a line of its own, after other output.
    // Only this part is compared, so that other output may be anything.
    EXPECT_THAT(err, ::testing::HasSubstr("\nthe window is gone\n"));
}

}  // namespace
}  // namespace tessarel::device
