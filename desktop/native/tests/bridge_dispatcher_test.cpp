/*
 * Checks how a named command with JSON arguments is turned into a single JSON answer. The
 * Dispatcher tests send invocations through a small table made here, the Reply test works on the
 * answer object alone, and the InvokeHandler tests go through the program's own table. An
 * invocation carries a reply taken from an Answers object, which collects what was resolved or
 * rejected and on which thread. Tests read it with now() when the answer must already be there and
 * with wait_for() when a task may deliver it later. The blocking tasks share one gate, which has
 * to be opened before their answers are awaited.
 */
#include "bridge/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "osupdate/os_images.hpp"
#include "support/bridge_answers.hpp"
#include "support/file_contents.hpp"
#include "support/gate.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace tessarel::bridge;
using namespace std::chrono_literals;
using nlohmann::json;

using Answers = tessarel::testing::BridgeAnswers;

// Tasks waiting on it hold their thread.
tessarel::testing::Gate gate;

// The fields are written zeta first, but json objects sort their keys by default, so the text "z"
// comes out as {"alpha":7,"zeta":"z"}.
struct Record {
    std::string zeta;
    int alpha = 0;
};
void to_json(json& j, const Record& r) { j = {{"zeta", r.zeta}, {"alpha", r.alpha}}; }

std::string echo(std::string text) { return text; }
Record record(std::string text) { return {text, 7}; }
std::optional<Record> nothing_known() { return std::nullopt; }
std::expected<void, std::string> done() { return {}; }
std::expected<int, std::string> refuse() { return std::unexpected("The calculator isn't open."); }
int throw_runtime_error() { throw std::runtime_error("boom"); }
// An int is not a std::exception and has no what() text, so the rejection ends at "failed" with no
// reason after it.
int throw_anything() { throw 42; }
// Holds its thread until the gate opens, so a test can keep many tasks unfinished for as long as
// it needs.
std::string wait_for_gate() {
    gate.wait();
    return "let through";
}
// The window comes from the invocation and not from a JSON key. The event is emitted before the
// return, so a test that has the answer can look for the event straight away.
std::expected<std::string, std::string> window_name(tessarel::events::WindowHandle window) {
    if (!window) return std::unexpected("no window");
    tessarel::events::emit_event(*window, "seen", json::object());
    return "window";
}

// Loop entries answer on the calling thread, task entries from another one. echo and
// throw_runtime_error stand under both kinds so that the two can be compared. A string after the
// command's name is the JSON key its parameter is read from.
const Command table[] = {
    loop<&echo>("echo", "text"),
    task<&echo>("echo_task", "text"),
    loop<&record>("record", "text"),
    loop<&nothing_known>("nothing_known"),
    task<&done>("done"),
    task<&refuse>("refuse"),
    loop<&throw_runtime_error>("throws"),
    task<&throw_runtime_error>("throws_task"),
    task<&throw_anything>("throws_anything"),
    task<&wait_for_gate>("wait_for_gate"),
    task<&window_name>("window_name"),
};

void call(Answers& answers, std::string name, json args = json::object(),
          tessarel::events::WindowHandle window = nullptr) {
    dispatch(table, Invocation{std::move(name), std::move(args), std::move(window), answers.reply()});
}

// Wrong case, added spaces, a missing or extra letter and the empty name must all miss. A task's
// name in capitals is rejected on the spot too, because no task has been found to start.
TEST(Dispatcher, NamesMatchWholeAndByteForByte) {
    for (const char* name : {"Echo", "echo ", " echo", "ech", "echoo", "", "ECHO_TASK"}) {
        Answers answers;
        call(answers, name, {{"text", "hi"}});
        auto got = answers.now();  // rejected at once, on this thread
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_FALSE(got[0].resolved);
        // Dumping the text as json adds the quotes. The empty name expects "command  not found"
        // with two spaces.
        EXPECT_EQ(got[0].json, json(fmt::format("command {} not found", name)).dump());
    }
}

TEST(Dispatcher, LoopCommandsAnswerBeforeReturningOnTheCallingThread) {
    Answers answers;
    call(answers, "echo", {{"text", "hi"}});
    // now() does not wait, so a loop command that answered after the dispatch had returned would
    // leave this empty.
    auto got = answers.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].resolved);
    EXPECT_EQ(got[0].json, R"("hi")");
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST(Dispatcher, TaskCommandsAnswerLaterFromAnotherThread) {
    Answers answers;
    call(answers, "echo_task", {{"text", "hi"}});
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"("hi")");
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST(Dispatcher, ResultsAndFailuresBecomeJson) {
    struct Case {
        const char* name;
        bool resolved;
        const char* json;
        // Sent unless a case gives its own. Commands without parameters get this key as well and
        // must still answer.
        nlohmann::json args = {{"text", "z"}};
    };
    for (const Case& c : {
             Case{"record", true, R"({"alpha":7,"zeta":"z"})"},
             Case{"nothing_known", true, "null"},
             Case{"done", true, "null"},
             Case{"refuse", false, R"("The calculator isn't open.")"},
             Case{"throws", false, R"("command throws failed: boom")"},
             Case{"throws_task", false, R"("command throws_task failed: boom")"},
             Case{"throws_anything", false, R"("command throws_anything failed")"},
             Case{"echo", false, R"("invalid args for command `echo`: command echo missing required key text")",
                  json::object()},
         }) {
        SCOPED_TRACE(c.name);
        Answers answers;
        call(answers, c.name, c.args);
        // Waiting for one answer suits both kinds: a loop command's is there already, a task's may
        // still be on its way.
        auto got = answers.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].resolved, c.resolved);
        EXPECT_EQ(got[0].json, c.json);
    }
}

TEST(Dispatcher, TextThatIsNotUtf8StillGivesAnAnswer) {
    Answers answers;
    // The byte E9 at the end is an unfinished sequence in UTF-8. By default json's dump() throws
    // on such text, so the answer has to be written with replacement: the byte becomes U+FFFD,
    // which is EF BF BD in UTF-8.
    call(answers, "echo", {{"text", "caf\xe9"}});
    auto got = answers.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].resolved);
    EXPECT_EQ(json::parse(got[0].json), "caf\xef\xbf\xbd");
}

TEST(Dispatcher, TasksNeverWaitForABlockedOne) {
    Answers blocked;
    // Forty tasks sit on the gate at once. With a fixed pool of forty threads or fewer, the next
    // task would queue behind them and could not answer before the gate opens.
    for (int i = 0; i < 40; ++i) call(blocked, "wait_for_gate");
    Answers quick;
    call(quick, "echo_task", {{"text", "through"}});
    // EXPECT, not ASSERT, here and on the next check: a failure must still reach gate.open(), or
    // the forty threads would stay held.
    EXPECT_EQ(quick.wait_for(1).size(), 1u);
    EXPECT_TRUE(blocked.now().empty());
    gate.open();
    auto got = blocked.wait_for(40);
    EXPECT_EQ(got.size(), 40u);
}

TEST(Dispatcher, TheInvokingWindowReachesTheCommand) {
    auto window = std::make_shared<tessarel::testing::RecordingWindow>();
    Answers answers;
    call(answers, "window_name", json::object(), window);
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"("window")");
    EXPECT_EQ(window->events_named("seen").size(), 1u);
}

TEST(Reply, SettlesExactlyOnceAndADroppedReplyRejects) {
    {
        Answers answers;
        Reply reply = answers.reply();
        // std::move is just a cast here, so all three calls reach the same reply. The first
        // settles it, and the later resolve and reject are ignored.
        std::move(reply).resolve(1);
        std::move(reply).resolve(2);
        std::move(reply).reject("late");
        auto got = answers.now();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].json, "1");
    }
    {
        Answers answers;
        { Reply dropped = answers.reply(); }
        // The inner scope has ended, so the reply's destructor has already run and sent the
        // rejection.
        auto got = answers.now();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].resolved);
        EXPECT_EQ(got[0].json, json(unanswered_text).dump());
    }
    {
        Answers answers;
        Reply first = answers.reply();
        Reply moved = std::move(first);
        // The move handed the duty to answer to the new reply. The emptied one must stay silent,
        // or the owner's later answer would be the second.
        std::move(first).resolve("from the empty one");
        EXPECT_TRUE(answers.now().empty());
        std::move(moved).reject("from the owner");
        auto got = answers.now();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].json, R"("from the owner")");
    }
}

// The program's own table.
TEST(InvokeHandler, OsTargetIsAnsweredOnTheCallingThread) {
    ::unsetenv("TESSAREL_FORCE_OS_UPDATE");
    struct Case {
        json args;
        bool resolved;
        std::string text;
    };
    // The expected answer comes from the same lookup with the lower-case extension. The first case
    // then shows that .TCO2 finds the same entry, while a trailing space finds none and gives
    // null.
    auto cx_ii = json(*tessarel::osupdate::os_target(".tco2")).dump();
    for (const Case& c : {
             Case{{{"osExtension", ".TCO2"}}, true, cx_ii},
             // A key the command does not read is ignored.
             Case{{{"osExtension", ".tco2"}, {"busNumber", 1}}, true, cx_ii},
             Case{{{"osExtension", ".tco2 "}}, true, "null"},
             Case{{{"osExtension", 5}}, false,
                  json("invalid args for command `os_target`: invalid type: integer `5`, expected a string").dump()},
         }) {
        SCOPED_TRACE(c.args.dump());
        Answers answers;
        invoke_handler(Invocation{"os_target", c.args, nullptr, answers.reply()});
        auto got = answers.now();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].resolved, c.resolved);
        EXPECT_EQ(got[0].json, c.text);
        EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    }
}

TEST(InvokeHandler, DownloadOsRunsAsATask) {
    auto window = std::make_shared<tessarel::testing::RecordingWindow>();
    Answers answers;
    invoke_handler(Invocation{"download_os", {{"osExtension", ".tct2"}}, window, answers.reply()});
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].resolved);
    EXPECT_EQ(got[0].json, R"("Tessarel has no OS for .tct2 calculators")");
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST(InvokeHandler, PlanDropRunsAsATask) {
    tessarel::testing::TempFolder dropped;
    std::string document = (dropped.path() / "a.tns").string();
    tessarel::testing::write_file(document, "document");
    struct Case {
        json args;
        bool resolved;
        std::string text;
    };
    // The first case pastes the path into the expected JSON unescaped, so the temporary path must
    // hold no quote or backslash. The second sends a bare string where a list is needed and leaves
    // the quoting to dump().
    for (const Case& c : {
             Case{{{"paths", {document}}}, true, R"({"skipped":[],"uploads":[{"folder":null,"src":")" + document + R"("}]})"},
             Case{{{"paths", document}}, false,
                  json("invalid args for command `plan_drop`: invalid type: string \"" + document +
                       "\", expected a sequence")
                      .dump()},
         }) {
        Answers answers;
        invoke_handler(Invocation{"plan_drop", c.args, nullptr, answers.reply()});
        auto got = answers.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].resolved, c.resolved);
        EXPECT_EQ(got[0].json, c.text);
        EXPECT_NE(got[0].thread, std::this_thread::get_id());
    }
}

TEST(InvokeHandler, UnknownCommandsAreNotFound) {
    Answers answers;
    // The arguments are well formed, so the capitals alone make the lookup fail.
    invoke_handler(Invocation{"OS_TARGET", {{"osExtension", ".tco"}}, nullptr, answers.reply()});
    auto got = answers.now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"("command OS_TARGET not found")");
}

}  // namespace
