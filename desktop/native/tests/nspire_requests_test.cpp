// The TI-Nspire requests through the runner, against a simulated CX and CX II.

#include "device/nspire_requests.hpp"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calcsim/nspire.hpp"
#include "calcsim/testbed.hpp"
#include "device/device_registry.hpp"
#include "device/enumerate.hpp"
#include "device/liveness_checker.hpp"
#include "device/nspire_access.hpp"
#include "device/nspire_open.hpp"
#include "support/captured_log.hpp"
#include "support/recording_window.hpp"
#include "support/temp_folder.hpp"

namespace tessarel::device {
namespace {

namespace fs = std::filesystem;
namespace sim = calcsim::nspire;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using tessarel::testing::CapturedLog;
using tessarel::testing::RecordingWindow;
using tessarel::testing::TempFolder;
using Bytes = std::vector<std::uint8_t>;

// Bus 1, address 2, which the log lines print as "1:2".
constexpr DevId kCalc{1, 2};
// What a request returns when its body throws, and what later requests on that connection return
// until it is reopened.
constexpr const char* kStopped = "Internal error: the calculator I/O thread stopped";

// Takes the time-out from the table rather than from the test, so a request whose name has no row
// fails the test here. The lookup then returns nullopt and the test goes on.
Timeout table_timeout(std::string_view name) {
    for (const auto& row : kRequestTimeouts)
        if (row.name == name) return row.timeout;
    ADD_FAILURE() << "no time-out for " << name;
    return std::nullopt;
}

// 7 is odd, so i * 7 alone gives 256 different bytes in a row; i / 251 keeps the sequence from
// repeating after that: byte 0 is 0 and byte 256 is 1. A lost, doubled or swapped chunk therefore
// changes the contents.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A file that can't be opened reads as empty, so a missing file shows as a mismatch against any
// non-empty contents.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Sorted, because a directory iterator promises no order.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const RequestResult<void> kOk{};

// "<start> after <seconds> s"
MATCHER_P(RequestLine, start, "is the request line " + ::testing::PrintToString(start) + " after some seconds") {
    const std::string& message = arg;
    const std::string prefix = std::string(start) + " after ";
    if (!message.starts_with(prefix)) return false;
    // Seconds with one decimal: digits, a point, one digit, " s".
    const std::string seconds = message.substr(prefix.size());
    // For "0.3 s" the point is at 1 and the length is 5, which is point + 4. That length check
    // comes first, so the character after the point exists when it is read.
    const auto point = seconds.find('.');
    return point != std::string::npos && point > 0 && seconds.size() == point + 4 &&
           seconds.find_first_not_of("0123456789") == point && std::isdigit(static_cast<unsigned char>(seconds[point + 1])) &&
           seconds.substr(point + 2) == " s";
}

// The default type makes a plain failure("...") fit the requests that return nothing; the others
// name their type, as in failure<vorpa::Info>("Device closed").
template <class T = void>
RequestResult<T> failure(std::string text) {
    return std::unexpected(std::move(text));
}

// Plugs simulated calculators and runs requests on them as the commands do.
class SimulatedCalculators : public ::testing::Test {
protected:
    // The id becomes the simulated USB bus and address, under which later requests look for the
    // calculator. The returned handle stays usable for adding files and faults after the model has
    // moved into the testbed.
    sim::Calculator plug(sim::Config config, DevId id) {
        config.usb.bus = id.bus_number;
        config.usb.address = id.address;
        config.restart_after_install = false;
        auto made = sim::make_device(std::move(config));
        devices_.push_back(&testbed_.plug(made.usb, std::move(made.model)));
        return made.calculator;
    }

    // Numbered in the order of plugging; at() throws if that many were not plugged.
    calcsim::PluggedDevice& device(std::size_t index = 0) { return *devices_.at(index); }

    // Connections close while their simulated calculators still exist.
    void TearDown() override {
        // The registry outlives the fixture, so leftover entries would also be seen by the next
        // test.
        device_registry().write([](DeviceMap& entries) { entries.clear(); });
    }

    // Puts the plugged calculators into the registry, which open() needs. A failed ASSERT ends
    // just this helper, not the calling test.
    void enumerate_all() {
        auto found = enumerate(window);
        ASSERT_TRUE(found.has_value()) << found.error();
    }

    // Waits for the result, so a test that wants to act during a request calls this from
    // std::async. T follows from the worker passed in.
    template <class T>
    RequestResult<T> run(std::string_view name, RequestBody<T> body, DevId id = kCalc) {
        return run_on_io_thread<T>(window, id, std::string(name), table_timeout(name), std::move(body));
    }

    RequestResult<vorpa::Info> open(DevId id = kCalc) { return run("open_device", open_device_worker(), id); }

    // The remaining bytes of every progress event, after checking that each
    // names this calculator and `total`.
    std::vector<std::uint64_t> progress_remaining(std::uint64_t total) const {
        std::vector<std::uint64_t> remaining;
        for (const auto& e : window->events_named("progress")) {
            EXPECT_EQ(e.payload["busNumber"], kCalc.bus_number);
            EXPECT_EQ(e.payload["address"], kCalc.address);
            EXPECT_EQ(e.payload["total"], total);
            remaining.push_back(e.payload["remaining"]);
        }
        return remaining;
    }

    std::size_t removals() const { return window->events_named("removeDevice").size(); }

    CapturedLog log;  // before anything logs
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    TempFolder computer;

private:
    calcsim::Testbed testbed_;  // before libusb's first use
    std::vector<calcsim::PluggedDevice*> devices_;
};

// One opened calculator of each model.
class NspireRequests : public SimulatedCalculators, public ::testing::WithParamInterface<sim::Transport> {
protected:
    // Leaves each test with /documents holding a.tns (300 bytes) and sub/b.tns (40 bytes), an
    // empty /other as a target for copies and moves, and an open connection.
    void SetUp() override {
        const bool cx2 = GetParam() == sim::Transport::Cx2;
        calc.emplace(plug(cx2 ? sim::cx2_config() : sim::cx_config(), kCalc));
        ASSERT_TRUE(calc->add_file("/documents/a.tns", pattern(300), 1'600'000'000));
        ASSERT_TRUE(calc->add_folder("/documents/sub", 1'600'000'100));
        ASSERT_TRUE(calc->add_file("/documents/sub/b.tns", pattern(40)));
        ASSERT_TRUE(calc->add_folder("/other"));
        enumerate_all();
        auto opened = open();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        info = *opened;
        // The log isn't renewed, so tests that compare the exact lines use a CapturedLog of their
        // own.
        window = std::make_shared<RecordingWindow>();  // only what the test itself causes
    }

    bool cx2() const { return GetParam() == sim::Transport::Cx2; }
    // File data bytes per packet.
    std::size_t chunk() const { return cx2() ? 1439 : 253; }

    std::optional<sim::Calculator> calc;
    vorpa::Info info;
};

TEST_P(NspireRequests, OpenStoresTheInformationAndASecondOpenIsRefused) {
    EXPECT_EQ(info.name, cx2() ? "TI-Nspire CX II" : "TI-Nspire CX");
    // Copies the information out inside read(), as the entry is reached through the registry. A
    // missing entry and one that isn't an open TI-Nspire both give nullopt and fail the
    // comparison.
    auto stored = device_registry().read([](const DeviceMap& entries) -> std::optional<vorpa::Info> {
        auto it = entries.find(kCalc);
        if (it == entries.end()) return std::nullopt;
        auto* open = std::get_if<NspireOpen>(&it->second.state);
        return open ? std::optional(open->info) : std::nullopt;
    });
    EXPECT_EQ(stored, info);

    CapturedLog lines;
    // The refusal must come back as an error and leave the first connection working, which the
    // update below shows by returning the same information.
    EXPECT_EQ(open(), failure<vorpa::Info>("Already open"));
    EXPECT_THAT(lines.messages(), ElementsAre(RequestLine("open_device 1:2 failed (Already open)")));

    auto updated = run("update_device", update_device_worker(window));
    EXPECT_EQ(updated, RequestResult<vorpa::Info>(info));
}

TEST_P(NspireRequests, ListingKeepsTheCalculatorsOrderAndFields) {
    ASSERT_TRUE(calc->add_file("/documents/0first.tns", pattern(5)));
    auto listed = run("list_dir", list_dir_worker(window, "/documents"));
    ASSERT_TRUE(listed.has_value()) << listed.error();

    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.path);
    // Compared unsorted, so the request must keep the calculator's order, not impose its own.
    EXPECT_EQ(names, calc->entry_names("/documents"));
    for (const auto& entry : *listed) {
        if (entry.path == "a.tns") {
            EXPECT_EQ(entry, (vorpa::FileInfo{"a.tns", false, 1'600'000'000, 300}));
        } else if (entry.path == "sub") {
            EXPECT_TRUE(entry.is_dir);
            EXPECT_EQ(entry.date, 1'600'000'100u);
        }
    }
    EXPECT_THAT(log.messages(), Contains(RequestLine("list_dir 1:2 ok")));
}

// A row of the table below. body is a plain function pointer: the lambdas capture nothing and get
// the window when the row runs. check looks at the calculator afterwards, also for refusals, to
// show that nothing was changed by them.
struct FileRequestCase {
    const char* label;
    const char* name;
    RequestBody<void> (*body)(events::WindowHandle window);
    RequestResult<void> expected;
    bool (*check)(const sim::Calculator& calc);
};

TEST_P(NspireRequests, FolderAndFileRequestsChangeTheCalculatorOrAnswerItsRefusal) {
    // The rows run in this order on one calculator and build on each other. /documents/new is made
    // by the first and deleted by the fourth; /other/c.tns is copied in the fifth, must survive
    // the failed delete, and goes in the eighth.
    FileRequestCase cases[] = {
        {"create a folder", "create_nspire_dir", [](auto w) { return create_nspire_dir_worker(w, "/documents/new"); },
         kOk, [](const sim::Calculator& c) { return c.has_folder("/documents/new"); }},
        {"create an existing folder", "create_nspire_dir",
         [](auto w) { return create_nspire_dir_worker(w, "/documents/sub"); }, failure("Already exists"),
         [](const sim::Calculator& c) { return c.entry_names("/documents/sub") == std::vector<std::string>{"b.tns"}; }},
        {"delete a folder that holds a file", "delete_dir",
         [](auto w) { return delete_dir_worker(w, "/documents/sub"); }, failure("Path does not exist"),
         [](const sim::Calculator& c) { return c.file("/documents/sub/b.tns").has_value(); }},
        {"delete an empty folder", "delete_dir", [](auto w) { return delete_dir_worker(w, "/documents/new"); }, kOk,
         [](const sim::Calculator& c) { return !c.has_folder("/documents/new"); }},
        {"copy", "copy", [](auto w) { return copy_worker(w, "/documents/a.tns", "/other/c.tns"); }, kOk,
         [](const sim::Calculator& c) { return c.file("/other/c.tns")->content == c.file("/documents/a.tns")->content; }},
        {"copy onto an existing file", "copy",
         [](auto w) { return copy_worker(w, "/documents/a.tns", "/documents/sub/b.tns"); },
         failure("The calculator refused (it replied 0xff0b)"),
         [](const sim::Calculator& c) { return c.file("/documents/sub/b.tns")->content.size() == 40; }},
        {"delete a missing file", "delete_file", [](auto w) { return delete_file_worker(w, "/other/none.tns"); },
         failure("Already exists"),
         [](const sim::Calculator& c) { return c.entry_names("/other") == std::vector<std::string>{"c.tns"}; }},
        {"delete a file", "delete_file", [](auto w) { return delete_file_worker(w, "/other/c.tns"); }, kOk,
         [](const sim::Calculator& c) { return c.entry_names("/other").empty(); }},
        {"move a folder", "move_file", [](auto w) { return move_file_worker(w, "/documents/sub", "/other/sub"); }, kOk,
         [](const sim::Calculator& c) { return c.file("/other/sub/b.tns") && !c.has_folder("/documents/sub"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog lines;
        EXPECT_EQ(run(c.name, c.body(window)), c.expected);
        EXPECT_TRUE(c.check(*calc));
        const std::string outcome = c.expected ? "ok" : "failed (" + c.expected.error() + ")";
        EXPECT_THAT(lines.messages(), ElementsAre(RequestLine(std::string(c.name) + " 1:2 " + outcome)));
    }
    // None of the rows may send progress or removal events to the window, refused ones included.
    EXPECT_THAT(window->events(), IsEmpty());
}

TEST_P(NspireRequests, UploadSendsTheFileUnderItsOwnNameWithThrottledProgress) {
    // On a CX this is 2530 bytes: the first callback leaves 2277, the seventh 759 and the last 0.
    // On a CX II the same three give 12951, 4317 and 0.
    const Bytes content = pattern(10 * chunk());
    write_bytes(computer.path() / "lesson.tns", content);

    EXPECT_EQ(run("upload_file", upload_file_worker(window, "/documents", (computer.path() / "lesson.tns").string())),
              kOk);
    ASSERT_TRUE(calc->file("/documents/lesson.tns"));
    EXPECT_EQ(calc->file("/documents/lesson.tns")->content, content);
    // Ten chunks: the 1st, the 7th and the last callback are reported.
    EXPECT_EQ(progress_remaining(content.size()), (std::vector<std::uint64_t>{9 * chunk(), 3 * chunk(), 0}));
}

TEST_P(NspireRequests, UploadOfAnUnreadableComputerFileSendsNothing) {
    const struct {
        const char* label;
        fs::path source;
        const char* error;
    } cases[] = {
        {"missing", computer.path() / "missing.tns", "No such file or directory (os error 2)"},
        {"a folder", computer.path(), "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An unchanged packet count shows that the failure is found before the request sends the
        // calculator anything.
        const auto packets_before = calc->received_packets().size();
        EXPECT_EQ(run("upload_file", upload_file_worker(window, "/documents", c.source.string())), failure(c.error));
        EXPECT_EQ(calc->received_packets().size(), packets_before);
    }
    EXPECT_THAT(calc->entry_names("/documents"), ElementsAre("a.tns", "sub"));
}

TEST_P(NspireRequests, UploadOsSendsTheImageUnexamined) {
    // Made-up bytes, not an OS image: they must arrive unchanged, with no check of the contents on
    // the way.
    const Bytes image = pattern(10 * chunk());
    write_bytes(computer.path() / "os.tco", image);
    EXPECT_EQ(run("upload_os", upload_os_worker(window, (computer.path() / "os.tco").string())), kOk);
    EXPECT_EQ(calc->installed_os(), image);
    EXPECT_EQ(progress_remaining(image.size()), (std::vector<std::uint64_t>{9 * chunk(), 3 * chunk(), 0}));
}

TEST_P(NspireRequests, DownloadWritesTheBytesTheCalculatorSentUnderTheLastPathPart) {
    const Bytes content = pattern(10 * chunk());
    ASSERT_TRUE(calc->add_file("/documents/sub/big.tns", content));
    ASSERT_TRUE(calc->add_file("/top.tns", pattern(77)));
    write_bytes(computer.path() / "big.tns", pattern(5));  // replaced

    // size is what the caller claims, not what the calculator holds. With 1000 claimed for a
    // 300-byte file, 300 bytes must be written, with no padding. "top.tns" has no slash, so the
    // whole path serves as the file name.
    const struct {
        const char* label;
        std::string path;
        std::uint64_t size;
        const char* file;
        Bytes expected;
    } cases[] = {
        {"the announced size", "/documents/sub/big.tns", content.size(), "big.tns", content},
        {"a size larger than the file", "/documents/a.tns", 1000, "a.tns", pattern(300)},
        {"a path without a slash", "top.tns", 77, "top.tns", pattern(77)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run("download_file", download_file_worker(window, c.path, c.size, computer.path().string())), kOk);
        EXPECT_EQ(read_bytes(computer.path() / c.file), c.expected);
    }
    EXPECT_THAT(folder_names(computer.path()), ElementsAre("a.tns", "big.tns", "top.tns"));
}

TEST_P(NspireRequests, DownloadProgressCountsTheRoomLeftInTheBuffer) {
    const Bytes content = pattern(10 * chunk());
    ASSERT_TRUE(calc->add_file("/documents/big.tns", content));
    // Remaining is counted against the size given here; on a CX the reports are 2277 and 759,
    // without the closing 0 that an upload sends.
    EXPECT_EQ(run("download_file", download_file_worker(window, "/documents/big.tns", content.size(),
                                                        computer.path().string())),
              kOk);
    // The last chunk fills the buffer and is not reported.
    EXPECT_EQ(progress_remaining(content.size()), (std::vector<std::uint64_t>{9 * chunk(), 3 * chunk()}));
}

TEST_P(NspireRequests, DownloadNeverLeavesTheChosenFolderNorHarmsAnExistingFile) {
    // These files exist on the calculator, so a refusal below comes from the name, not from a
    // failed read.
    for (const char* name : {"..", ".", "..\\outside.tns", "a\\b.tns"})
        ASSERT_TRUE(calc->add_file(std::string("/documents/") + name, pattern(10))) << name;
    // A subfolder, so that a file escaping through ".." would land in computer and be seen by the
    // later check of its names.
    const fs::path dest = computer.path() / "out";
    fs::create_directory(dest);
    write_bytes(dest / "none.tns", pattern(3));  // the target of the read that fails

    const struct {
        const char* label;
        std::string path;
        RequestResult<void> expected;
    } cases[] = {
        {"a file named ..", "/documents/..",
         failure(R"(The calculator file name ".." can't be used for a file in the chosen folder.)")},
        {"a file named .", "/documents/.",
         failure(R"(The calculator file name "." can't be used for a file in the chosen folder.)")},
        {"a name with a backslash", "/documents/..\\outside.tns",
         failure(R"(The calculator file name "..\outside.tns" can't be used for a file in the chosen folder.)")},
        {"a name with a backslash inside", "/documents/a\\b.tns",
         failure(R"(The calculator file name "a\b.tns" can't be used for a file in the chosen folder.)")},
        {"a read that fails", "/documents/none.tns", failure("Path does not exist")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run("download_file", download_file_worker(window, c.path, 10, dest.string())), c.expected);
    }
    // After four refused names and a failed read the folder holds what it held before, and
    // none.tns keeps its three bytes: a failed read must not touch the file that it would have
    // replaced.
    EXPECT_THAT(folder_names(dest), ElementsAre("none.tns"));
    EXPECT_EQ(read_bytes(dest / "none.tns"), pattern(3));
    EXPECT_THAT(folder_names(computer.path()), ElementsAre("out"));

    // A folder that can't take the file: nothing is created, the error is the system's.
    EXPECT_EQ(run("download_file", download_file_worker(window, "/documents/a.tns", 300,
                                                        (computer.path() / "missing").string())),
              failure("No such file or directory (os error 2)"));
    EXPECT_THAT(folder_names(computer.path()), ElementsAre("out"));
}

struct MoveRefusal {
    std::map<sim::FileOp, std::uint16_t> refusals;
    const char* src;
    RequestResult<void> expected;
};

TEST_P(NspireRequests, RefusedMoveOfAFileIsDoneByReadingWritingAndDeleting) {
    const Bytes content = pattern(10 * chunk());
    ASSERT_TRUE(calc->add_file("/documents/big.tns", content));
    // Refuses just the direct move. Reading, writing and deleting still work, so the request can
    // fall back on them.
    calc->set_faults(sim::Faults{.refusals = {{sim::FileOp::Move, 0xFF0F}}});
    CapturedLog lines;

    EXPECT_EQ(run("move_file", move_file_worker(window, "/documents/big.tns", "/other/big.tns")), kOk);
    EXPECT_FALSE(calc->file("/documents/big.tns"));
    ASSERT_TRUE(calc->file("/other/big.tns"));
    EXPECT_EQ(calc->file("/other/big.tns")->content, content);

    // The fallback is logged as a note of its own, but the request as a whole still ends in a
    // single "ok" line.
    EXPECT_THAT(lines.messages(),
                ElementsAre("move_file 1:2: the calculator refused the move (reply 0xff0f); reading and writing it "
                            "instead",
                            RequestLine("move_file 1:2 ok")));
    // Two runs, each counted from its own start: the read's, then the write's.
    EXPECT_EQ(progress_remaining(content.size()),
              (std::vector<std::uint64_t>{9 * chunk(), 3 * chunk(), 9 * chunk(), 3 * chunk(), 0}));
}

TEST_P(NspireRequests, RefusedMoveFallbackStopsAtTheFirstFailureAndUndoesNothing) {
    // A folder stops right after the refused move. For a.tns the write is refused as well, with
    // 0xff0d, which comes back as "Invalid input"; the original must then still be there, so
    // deleting has to wait until the write has succeeded.
    const MoveRefusal cases[] = {
        {{{sim::FileOp::Move, 0xFF0F}}, "/documents/sub",
         failure("This calculator can't move a folder into another folder.")},
        {{{sim::FileOp::Move, 0xFF0F}, {sim::FileOp::Write, 0xFF0D}}, "/documents/a.tns", failure("Invalid input")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        calc->set_faults(sim::Faults{.refusals = c.refusals});
        CapturedLog lines;
        EXPECT_EQ(run("move_file", move_file_worker(window, c.src, "/other/moved")), c.expected);
        EXPECT_THAT(lines.messages(), ElementsAre(::testing::StartsWith("move_file 1:2: the calculator refused the move (reply 0xff0f)"),
                                                  RequestLine("move_file 1:2 failed (" + c.expected.error() + ")")));
    }
    EXPECT_THAT(calc->entry_names("/documents"), ElementsAre("a.tns", "sub"));
    EXPECT_THAT(calc->entry_names("/documents/sub"), ElementsAre("b.tns"));
    EXPECT_EQ(calc->file("/documents/a.tns")->content, pattern(300));
}

TEST_P(NspireRequests, UnplugDuringACall) {
    // The unplugging at about 100 ms falls into the 300 ms wait for an answer, so the request is
    // already under way and hasn't got its answer.
    calc->set_faults(sim::Faults{.answer_delay = 300ms});
    // launch::async starts a thread at once; without it the listing could be put off until get(),
    // after the unplugging.
    auto listing = std::async(std::launch::async, [&] { return run("list_dir", list_dir_worker(window, "/documents")); });
    std::this_thread::sleep_for(100ms);
    device().unplug();
    auto result = listing.get();
    ASSERT_FALSE(result.has_value());

    if (!cx2()) {
        // The library says the device is gone: the request forgets it at once.
        EXPECT_EQ(result.error(), "No device found");
        EXPECT_EQ(removals(), 1u);
        EXPECT_FALSE(device_registry().contains(kCalc));
        EXPECT_THAT(log.messages(), Contains(RequestLine("list_dir 1:2 failed (No device found)")));
        return;
    }
    // The framed transport reports a vanished device in its own words, so the
    // entry stays until the liveness checker finds the calculator gone.
    EXPECT_THAT(result.error(), ::testing::AnyOf("Busy", "Invalid packet received"));
    EXPECT_EQ(removals(), 0u);
    EXPECT_TRUE(device_registry().contains(kCalc));
    LivenessChecker checker(window);
    // Up to 50 passes with 50 ms between them give it about 2.5 s, and it ends as soon as the
    // entry is gone.
    for (int pass = 0; pass < 50 && device_registry().contains(kCalc); ++pass) {
        checker.pass();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(device_registry().contains(kCalc));
    EXPECT_EQ(removals(), 1u);
}

TEST_P(NspireRequests, CloseDuringARequestLetsItFinish) {
    calc->set_faults(sim::Faults{.answer_delay = 100ms});
    auto listing = std::async(std::launch::async, [&] { return run("list_dir", list_dir_worker(window, "/documents")); });
    // Half of the 100 ms delay: the listing is waiting when the connection is closed under it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(close_device(kCalc), kOk);

    auto result = listing.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->size(), 2u);
    // To new requests the calculator counts as closed, even though the listing before it was
    // allowed to finish.
    EXPECT_EQ(run("list_dir", list_dir_worker(window, "/documents")), failure<std::vector<vorpa::FileInfo>>("Device closed"));

    // The old connection closed with the request: the calculator opens again.
    calc->set_faults({});
    auto reopened = open();
    EXPECT_TRUE(reopened.has_value()) << reopened.error();
}

TEST_P(NspireRequests, BodyDyingWithTheConnectionHeldBreaksItUntilReopened) {
    auto died = run_on_io_thread<int>(window, kCalc, "list_dir", 20s, [](RequestThread<int>) {
        // The exception passes through while the lock is held; from then on, requests on this
        // connection fail with the same error.
        auto locked = LockedNspire::lock(*get_nspire(kCalc));
        throw std::runtime_error("half-way through");
    });
    EXPECT_EQ(died, RequestResult<int>(std::unexpected(std::string(kStopped))));

    using Listing = RequestResult<std::vector<vorpa::FileInfo>>;
    const Listing stopped{std::unexpected(std::string(kStopped))};
    EXPECT_EQ(run("list_dir", list_dir_worker(window, "/documents")), stopped);
    EXPECT_EQ(run("list_dir", list_dir_worker(window, "/documents")), stopped);
    // One for the body that threw and one for each listing after it.
    EXPECT_EQ(window->events_named("deviceError").size(), 3u);

    // Closing drops the broken connection, so that open() isn't refused with "Already open".
    EXPECT_EQ(close_device(kCalc), kOk);
    ASSERT_TRUE(open().has_value());
    auto listed = run("list_dir", list_dir_worker(window, "/documents"));
    EXPECT_TRUE(listed.has_value()) << listed.error();
}

struct LookupCase {
    const char* label;
    DevId id;
    std::optional<DeviceState> state;  // none: not in the registry
    const char* request_error;
    std::optional<const char*> open_error;  // none: not tried
    RequestResult<void> closed;
};

TEST_F(SimulatedCalculators, RequestsNeedAnOpenNspireInTheRegistry) {
    // None of these calculators is plugged in; the rows differ in their registry entry alone. A
    // calculator of another kind counts as open for open_device but not for a file request.
    const LookupCase cases[] = {
        {"unknown", {1, 9}, std::nullopt, "Failed to find device", "Failed to find device", failure("Device lost")},
        {"known, not open", {1, 10}, NotOpen{}, "Device closed", std::nullopt, kOk},
        {"an open TI-89 Titanium", {1, 11}, Ti89Open{}, "Not a TI-Nspire", "Already open", kOk},
    };
    // The first row has no state and is left out, so its lookups find nothing.
    for (const auto& c : cases)
        if (c.state) device_registry().insert(c.id, DeviceEntry{.name = c.label, .state = *c.state, .device = {}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run("delete_file", delete_file_worker(window, "/a.tns"), c.id), failure(c.request_error));
        if (c.open_error) {
            EXPECT_EQ(open(c.id), failure<vorpa::Info>(*c.open_error));
        }
        EXPECT_EQ(close_device(c.id), c.closed);
        if (c.state) {
            // The TI-89 Titanium has just been closed, so the error changes from "Not a TI-Nspire"
            // to "Device closed".
            EXPECT_EQ(run("list_dir", list_dir_worker(window, "/"), c.id), failure<std::vector<vorpa::FileInfo>>("Device closed"));
        }
    }
    // Failed lookups are returned to the caller and not announced to the window.
    EXPECT_THAT(window->events(), IsEmpty());
}

struct OpenFailureCase {
    const char* label;
    sim::Config config;
    const char* error;
};

// Applies the fault to the device information service, which opening asks, so enumeration still
// succeeds and the open fails.
sim::Config with_info_fault(sim::Config config, sim::FaultAction action) {
    config.faults.on_packet = {sim::Fault{.packet = 1, .service = sim::kDeviceInfoService, .action = action}};
    return config;
}

sim::Config refusing_open(sim::Config config) {
    config.usb.open_access_denied = true;
    return config;
}

TEST_F(SimulatedCalculators, FailedOpenSaysWhatToDoAndLeavesTheEntryClosed) {
    // A failed information request reads differently by model: a CX passes on the bare error, a CX
    // II wraps it in advice to replug. A CX that stays silent gets the advice too, with
    // "(Timeout)" at the end.
    const OpenFailureCase cases[] = {
        {"another program holds it", refusing_open(sim::cx_config()),
         "Another program, or Tessarel's last try, is still using the calculator. Wait a few seconds and try again. "
         "If that doesn't help, unplug it and plug it back in."},
        {"a CX whose information request fails", with_info_fault(sim::cx_config(), sim::Nack{}),
         "Invalid packet received"},
        {"a CX II whose information request fails",
         with_info_fault(sim::cx2_config(), sim::CorruptAnswer{.target = sim::CorruptAnswer::Target::Reply}),
         "The calculator didn't start the connection. Unplug it and plug it back in. (Invalid packet received)"},
        {"a CX that does not answer", with_info_fault(sim::cx_config(), sim::Silence{}),
         "The calculator didn't start the connection. Unplug it and plug it back in. (Timeout)"},
    };
    // The rows get addresses 2 to 5 and are enumerated together; the second loop counts from 2
    // again to meet them in the same order.
    std::uint8_t address = 2;
    for (const auto& c : cases) plug(c.config, DevId{1, address++});
    enumerate_all();

    address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DevId id{1, address++};
        EXPECT_EQ(open(id), failure<vorpa::Info>(c.error));
        // "Device closed" rather than "Failed to find device": the entry is still there, so
        // opening can be tried again.
        EXPECT_EQ(run("update_device", update_device_worker(window), id), failure<vorpa::Info>("Device closed"));
    }
}

TEST_F(SimulatedCalculators, GoneCalculatorIsReportedEvenWhenAWatcherRemovedItFirst) {
    auto calc = plug(sim::cx_config(), kCalc);
    enumerate_all();
    ASSERT_TRUE(open().has_value());
    calc.set_faults(sim::Faults{.answer_delay = 300ms});

    auto deleting = std::async(std::launch::async, [&] { return run("delete_file", delete_file_worker(window, "/a")); });
    std::this_thread::sleep_for(100ms);
    // Removed by hand while the request waits for its answer, as a watcher would do. The request
    // then finds the entry missing but must still send the event.
    device_registry().remove(kCalc);
    device().unplug();

    EXPECT_EQ(deleting.get(), failure("No device found"));
    auto removed = window->events_named("removeDevice");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].payload.dump(), R"({"address":2,"busNumber":1})");
}

// Runs each NspireRequests test on both models; the suffix Cx or CxII tells them apart in the
// results.
INSTANTIATE_TEST_SUITE_P(Models, NspireRequests, ::testing::Values(sim::Transport::Plain, sim::Transport::Cx2),
                         [](const auto& info) { return info.param == sim::Transport::Cx2 ? "CxII" : "Cx"; });

}  // namespace
}  // namespace tessarel::device
