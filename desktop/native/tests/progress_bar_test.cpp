/*
 * Checks the transfer bar in two layers. First render_bar and human_bytes are given fixed values
 * and their text is compared, with the colours stripped so that the expected bars stay readable.
 * Then a live ProgressBar writes through a BarOutput into a Recorder, which shows what is written
 * with and without a terminal, how a bar ends and how often it redraws. The redraw test runs on
 * the real clock, so its limits are worked out from measured time.
 */
#include "cli/progress_bar.hpp"

#include <chrono>
#include <mutex>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessarel::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Escape sequences ("\x1b[32m", "\x1b[?7l") removed.
std::string without_colours(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For "\x1b[32m" the inner loop moves up to the last character before the 'm', the next
        // step lands on the 'm', and the for loop then moves past it. A sequence cut off by the
        // end of the text is dropped.
        if (text[i] != '\x1b') {
            plain += text[i];
            continue;
        }
        while (i + 1 < text.size() && !std::isalpha(static_cast<unsigned char>(text[i + 1]))) ++i;
        ++i;  // the final letter
    }
    return plain;
}

TEST(ProgressBarRender, FillsTheTemplate) {
    struct Case {
        BarView view;
        const char* expected;  // colours removed
    };
    // The bar has 40 cells and counts only whole ones: 300 of 1000 fills 12, and 10 of 4000 fills
    // none. The time left doesn't come from the rounded rate: 300 bytes in 3725 s shows as 0 B/s,
    // yet the other 700 need about 8692 s, "2h 24m". Spinner step 10 looks like step 0 again, a
    // finished bar has a blank in its place, and a total of 0 is drawn full.
    const Case cases[] = {
        {{0, 2048, "Upload a.tns", 0s, 0, false},
         "⠋ Upload a.tns [00:00:00] [░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 0 B/2.00 KiB (0 B/s, 0s)"},
        {{1 << 20, 2 << 20, "Download b.tns", 2s, 3, false},
         "⠸ Download b.tns [00:00:02] [████████████████████░░░░░░░░░░░░░░░░░░░░] 1.00 MiB/2.00 MiB (512.00 KiB/s, 2s)"},
        {{300, 1000, "slow", 3725s, 10, false},
         "⠋ slow [01:02:05] [████████████░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 300 B/1000 B (0 B/s, 2h 24m)"},
        {{10, 4000, "long", 10s, 0, false},
         "⠋ long [00:00:10] [░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 10 B/3.91 KiB (1 B/s, 1h 06m)"},
        {{0, 0, "empty", 1s, 1, true},
         "  empty [00:00:01] [████████████████████████████████████████] 0 B/0 B (0 B/s, 0s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_colours(render_bar(c.view)), c.expected) << c.view.message;

    // The colours were stripped above, so their codes are checked here. A half-done bar is used
    // because it has both a filled and an empty part.
    const std::string coloured = render_bar({1 << 20, 2 << 20, "m", 2s, 0, false});
    EXPECT_THAT(coloured, HasSubstr("\x1b[32m⠋\x1b[0m"));  // green spinner
    EXPECT_THAT(coloured, HasSubstr("[\x1b[36m████████████████████\x1b[34m░"));  // cyan done, blue rest
}

TEST(ProgressBarRender, HumanBytes) {
    // Units change at exactly 1024, and plain bytes have no decimals. The last value doesn't fit
    // in 32 bits.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},   {2621440, "2.50 MiB"},  {5368709120, "5.00 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text);
}

// Records what the bar writes.
struct Recorder {
    // A ticking bar writes while the test's own thread sleeps, so the list is reached from two
    // threads.
    std::mutex mutex;
    std::vector<std::string> writes;

    BarOutput output(bool terminal) {
        // The callback keeps a pointer to this recorder, which must therefore outlive the bar. The
        // tests declare the recorder first for that reason.
        return {terminal, [this](std::string_view text) {
                    std::lock_guard lock(mutex);
                    writes.emplace_back(text);
                }};
    }
    std::vector<std::string> texts() {
        // Gives a copy, so a test can examine it while the bar goes on writing.
        std::lock_guard lock(mutex);
        return writes;
    }
};

TEST(ProgressBar, WithoutATerminalOnlyTheFinalMessageIsWritten) {
    struct Case {
        const char* what;
        void (*end)(ProgressBar&);
        const char* line;
    };
    const Case cases[] = {
        {"finish with message", [](ProgressBar& bar) { bar.finish_with_message("Upload a.tns: Ok"); }, "Upload a.tns: Ok\n"},
        {"abandon", [](ProgressBar& bar) { bar.abandon_with_message("Failed: Busy"); }, "Failed: Busy\n"},
        {"finish", [](ProgressBar& bar) { bar.finish(); }, "Upload OS os.tco\n"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        {
            // The inner block destroys the bar before the texts are read, so anything written on
            // destruction would be seen too.
            ProgressBar bar(100, recorder.output(false));
            bar.set_message("Upload OS os.tco");
            bar.enable_steady_tick(10ms);
            bar.set_position(50);
            // Long enough for several ticks of 10 ms, none of which may write anything without a
            // terminal.
            std::this_thread::sleep_for(30ms);
            c.end(bar);
            bar.finish_with_message("ignored: a bar ends once");
        }
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{c.line}) << c.what;
    }
}

TEST(ProgressBar, OnATerminalEndsRedrawnWithTheirMessageAndPosition) {
    struct Case {
        const char* what;
        void (*end)(ProgressBar&);
        const char* last_drawing;
    };
    // Both ways of finishing move the position to the total, from 512 B to 2.00 KiB. Abandoning
    // leaves it at 512 B, so that the bar shows how far the transfer got.
    const Case cases[] = {
        {"finish with message", [](ProgressBar& bar) { bar.finish_with_message("Transfer completed"); },
         "\r  Transfer completed .* 2.00 KiB/2.00 KiB .*"},
        {"abandon", [](ProgressBar& bar) { bar.abandon_with_message("Failed to transfer file: Busy"); },
         "\r  Failed to transfer file: Busy .* 512 B/2.00 KiB .*"},
        {"finish", [](ProgressBar& bar) { bar.finish(); }, "\r  Download a.tns .* 2.00 KiB/2.00 KiB .*"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        ProgressBar bar(2048, recorder.output(true));
        bar.set_message("Download a.tns");
        bar.set_position(512);
        c.end(bar);
        const auto texts = recorder.texts();
        ASSERT_GE(texts.size(), 2u) << c.what;
        EXPECT_EQ(texts.back(), "\n") << c.what;
        // The newline that ends the bar is a write of its own, so the final drawing is the one
        // before it.
        const std::string drawing = texts[texts.size() - 2];
        EXPECT_THAT(without_colours(drawing), ::testing::MatchesRegex(c.last_drawing)) << c.what;
    }
}

TEST(ProgressBar, RedrawsAtMostFifteenTimesASecondAndTicksWhenIdle) {
    Recorder recorder;
    ProgressBar bar(1000, recorder.output(true));
    bar.set_message("m");

    // Progress far more often than the bar may redraw.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t updates = 0;
    for (; std::chrono::steady_clock::now() - start < 500ms; ++updates) {
        // The remainder keeps the position below the total of 1000 however many updates fit into
        // the time.
        bar.set_position(updates % 1000);
        std::this_thread::sleep_for(1ms);
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    const std::size_t drawn = recorder.texts().size();
    EXPECT_GE(drawn, 1u);
    // For 500 ms this allows 500 / 66 = 7 drawings, plus one for the drawing at the start. The
    // measured time is used because a slow machine may overrun the 500 ms.
    EXPECT_LE(drawn, static_cast<std::size_t>(spent / 66ms) + 1) << updates << " updates";

    // No progress at all: the tick still redraws and turns the spinner.
    const std::size_t before = recorder.texts().size();
    bar.enable_steady_tick();
    std::this_thread::sleep_for(450ms);
    const auto texts = recorder.texts();
    // Two new drawings are needed, so that both of those compared next come from the idle time.
    ASSERT_GE(texts.size(), before + 2);
    // Four bytes are the carriage return and the three UTF-8 bytes of the spinner character, so a
    // change in the elapsed time alone doesn't count.
    EXPECT_NE(without_colours(texts[texts.size() - 1]).substr(0, 4), without_colours(texts[texts.size() - 2]).substr(0, 4));
    bar.finish();
}

}  // namespace
}  // namespace tessarel::cli
