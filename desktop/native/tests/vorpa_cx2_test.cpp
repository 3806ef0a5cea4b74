// The CX II framed transport against a scripted device that shows exactly
// which frames arrive and in how many transfers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/vorpa_scripted_cx2.hpp"

namespace {

using namespace tessarel::testing::cx2;

// Drives the framed transport one call at a time, with a scripted device in place of a calculator.
// A test pushes transfers, or sets a reaction that pushes them after a frame the host sends, then
// calls the handler, receive, write, read or connect function and looks at the result and at what
// sent() recorded. The handle h carries state from one call to the next in its cx2_connected flag
// and its queue of payloads, so tests about connecting clear the flag first.
class Cx2Transport : public ::testing::Test, protected ScriptedCx2 {
protected:
    void SetUp() override { ASSERT_TRUE(open()); }
};

// Compares an answer the host originated, ignoring its sequence number and
// checksum (checked on their own).
void expect_answer(const Bytes& actual, Bytes expected) {
    ASSERT_EQ(actual.size(), expected.size());
    Bytes masked = actual;
    // Bytes 8 and 9 hold the sequence number, 10 and 11 the checksum. The sum is checked below on
    // the unmasked bytes.
    for (int i = 8; i < 12; ++i) masked[i] = expected[i] = 0;
    EXPECT_EQ(masked, expected);
    EXPECT_EQ(vorpa_cx2_sum(actual.data(), actual.size()), 0xFFFF);
}

// The flag 0x01 asks for an acknowledgement, which goes out even for a packet that is then
// ignored, as with 76 bytes of service 1. A frame for another receiver gets none in spite of the
// flag. Service 1 is ignored at 76 bytes and answered at 77, service 8 is answered at 13 bytes and
// ignored at 14.
TEST_F(Cx2Transport, HandlingAnswersEachServiceAsItShould) {
    const Bytes ack_header{0x00, 0x00, kHost, kCalculator, 0x00, 0x00, 0x00, 0x0C, 0, 0, 0, 0};
    auto ack_of_service = [&](std::uint8_t service) {
        Bytes ack = ack_header;
        ack[1] = service | 0x80;
        return ack;
    };
    const Bytes hello{0x00, 0x01, kHost, kCalculator, 0x00, 0x00, 0x00, 0x0D, 0, 0, 0, 0, 0x80};
    const Bytes service8{0x00, 0x08, kHost, kCalculator, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 0, 0x81, 0x03};
    const struct {
        const char* what;
        Bytes frame;
        std::vector<Bytes> answers;
        const char* output;
    } cases[] = {
        {"for another receiver", frame(3, {0}, 0x01, 0x05), {}, ""},
        {"an acknowledgement", ack_for(5), {}, ""},
        {"service 1 of 76 bytes", with_length(1, 76, 0, 0x01), {ack_of_service(1)}, "Ignoring packet.\n"},
        {"service 1 of 77 bytes", with_length(1, 77), {hello, hello}, ""},
        {"service 1 not starting with 0", with_length(1, 77, 1), {}, "Ignoring packet.\n"},
        {"service 2 of 12 bytes", with_length(2, 12), {}, "Ignoring packet.\n"},
        {"service 8 with 1", with_length(8, 13, 1), {service8}, ""},
        {"service 8 with 0", with_length(8, 13, 0), {}, "Ignoring packet.\n"},
        {"service 8 of 14 bytes", with_length(8, 14, 1), {}, "Ignoring packet.\n"},
        {"service 3", frame(3, {7}, 0x01), {ack_of_service(3)}, "Unhandled service 03\n"},
        {"service 0x7f", frame(0x7F, {}, 0x00), {}, "Unhandled service 7f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // sent() keeps growing over the table, so this marks where the answers of the present case
        // begin.
        const std::size_t before = sent().size();
        ::testing::internal::CaptureStdout();
        const std::uint8_t* payload = nullptr;
        std::size_t length = 0;
        vorpa_cx2_handle_frame(&h, c.frame.data(), &payload, &length);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(payload, nullptr);
        const auto frames = sent();
        ASSERT_EQ(frames.size() - before, c.answers.size());
        for (std::size_t i = 0; i < c.answers.size(); ++i) expect_answer(frames[before + i], c.answers[i]);
        if (c.answers.size() == 2) {  // service 1's two answers take two numbers
            // The cast matters at the top of the range: 0xFFFF + 1 is 0x10000 as an int and must
            // come back to 0.
            EXPECT_EQ(static_cast<std::uint16_t>(seq_of(frames[before]) + 1), seq_of(frames[before + 1]));
        }
    }
}

TEST_F(Cx2Transport, AcknowledgementEchoesTheFramesNumber) {
    const Bytes asks = frame(3, {7}, 0x01, kHost, 0xBEEF);
    ::testing::internal::CaptureStdout();
    vorpa_cx2_handle_frame(&h, asks.data(), nullptr, nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(seq_of(sent()[0]), 0xBEEF);
}

TEST_F(Cx2Transport, ServiceTwoIsAnsweredWithTheClockAndConnects) {
    // Cleared so that the 1 checked below can only come from the handler.
    h.cx2_connected = 0;
    const Bytes opening = with_length(2, 13);
    vorpa_cx2_handle_frame(&h, opening.data(), nullptr, nullptr);
    EXPECT_EQ(h.cx2_connected, 1);
    ASSERT_EQ(sent().size(), 1u);
    const Bytes answer = sent()[0];
    // 12 bytes of header, one of 0x80, 4 of clock and 12 zeros make 29.
    ASSERT_EQ(answer.size(), 29u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 8), (Bytes{0, 0x02, kHost, kCalculator, 0, 0, 0, 29}));
    EXPECT_EQ(answer[12], 0x80);
    EXPECT_EQ(Bytes(answer.begin() + 17, answer.end()), Bytes(12, 0));
    EXPECT_EQ(vorpa_cx2_sum(answer.data(), answer.size()), 0xFFFF);
    const auto clock = static_cast<std::int64_t>(vorpa_get32(answer.data() + 13));
    EXPECT_NEAR(static_cast<double>(clock), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(Cx2Transport, ServiceFourHandsOutItsPayload) {
    const Bytes packet = frame(4, {0xAA, 0xBB, 0xCC}, 0x01);
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
    vorpa_cx2_handle_frame(&h, packet.data(), &payload, &length);
    // The payload points into the caller's packet just past the 12-byte header, so it is valid
    // only as long as that buffer is. The length is 15 - 12 = 3.
    EXPECT_EQ(payload, packet.data() + 12);
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(sent().size(), 1u);  // its acknowledgement only
    EXPECT_EQ(sent()[0][1], 0x84);
}

TEST_F(Cx2Transport, FailedAnswersAreReportedAndOtherwiseIgnored) {
    device->unplug();
    ::testing::internal::CaptureStdout();
    // The flag 0x01 adds an acknowledgement to the answers of service 1. Its failure does not stop
    // the handler from trying the first answer, hence two messages.
    const Bytes opening = with_length(1, 77, 0, 0x01);
    vorpa_cx2_handle_frame(&h, opening.data(), nullptr, nullptr);
    // The second answer of service 1 is not tried once the first has failed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to ack\nFailed to send message\n");
    ::testing::internal::CaptureStdout();
    h.cx2_connected = 0;
    const Bytes clock_request = with_length(2, 13);
    vorpa_cx2_handle_frame(&h, clock_request.data(), nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to send message\n");
    EXPECT_EQ(h.cx2_connected, 1);  // connected whether the answer went out or not
}

TEST_F(Cx2Transport, FrameSplitOverTwoReadsIsJoined) {
    const Bytes whole = frame(4, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(whole.size(), 20u);
    // Fourteen bytes cover the header with its length field and two bytes of payload, so the first
    // transfer already tells the receiver that six more are due.
    script->push(Bytes(whole.begin(), whole.begin() + 14));
    script->push(Bytes(whole.begin() + 14, whole.end()));
    std::uint8_t area[VORPA_CX2_FRAME_SIZE];
    ASSERT_TRUE(vorpa_cx2_recv_frame(usb.get(), area, sizeof area, 2000));
    EXPECT_EQ(Bytes(area, area + 20), whole);
}

// Raising one byte moves the sum by 1 or 0x100, or back by 0xFF or 0xFF00 when the byte wraps.
// None of these is a multiple of 0xFFFF, so the change cannot vanish in the end-around carry. A
// raised length byte also asks for 276 or 21 bytes where 20 arrive.
TEST_F(Cx2Transport, SplitFrameWithAnyByteOffIsRefused) {
    const Bytes whole = frame(4, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    for (std::size_t at = 0; at < whole.size(); ++at) {
        SCOPED_TRACE(at);
        Bytes damaged = whole;
        ++damaged[at];
        script->push(Bytes(damaged.begin(), damaged.begin() + 14));
        script->push(Bytes(damaged.begin() + 14, damaged.end()));
        std::uint8_t area[VORPA_CX2_FRAME_SIZE];
        EXPECT_FALSE(vorpa_cx2_recv_frame(usb.get(), area, sizeof area, 2000));
        drain();
    }
}

TEST_F(Cx2Transport, ReceiveRefusesFramesThatCannotBe) {
    Bytes too_short_length = frame(4);
    vorpa_put16(too_short_length.data() + 6, 11);
    Bytes longer_than_area = frame(4, Bytes(100, 0));
    const struct {
        const char* what;
        Bytes transfer;
        std::size_t capacity;
    } cases[] = {
        {"fewer than 12 bytes", Bytes(11, 0), VORPA_CX2_FRAME_SIZE},
        {"length field below 12", too_short_length, VORPA_CX2_FRAME_SIZE},
        {"length beyond the area", longer_than_area, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script->push(c.transfer);
        std::uint8_t area[VORPA_CX2_FRAME_SIZE];
        EXPECT_FALSE(vorpa_cx2_recv_frame(usb.get(), area, c.capacity, 2000));
        drain();
    }
    std::uint8_t small[11];
    EXPECT_FALSE(vorpa_cx2_recv_frame(usb.get(), small, sizeof small, 10));
}

// The write sends a frame at most twenty times and keeps its sequence number, so a late
// acknowledgement of an earlier send would still match.
TEST_F(Cx2Transport, WriteWithoutAcknowledgementResendsThenIsBusy) {
    // Three bad frames after every send end each wait at once.
    script->set_reaction([](Script& s, const Bytes&, int) {
        for (int i = 0; i < 3; ++i) s.push(bad_frame());
    });
    const Bytes packet(20, 0x42);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorpa_cx2_write(&h, packet.data(), packet.size()), VORPA_ERR_BUSY);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    const auto frames = sent();
    ASSERT_EQ(frames.size(), 20u);
    for (const auto& f : frames) EXPECT_EQ(f, frames[0]);  // the same frame, the same number
    EXPECT_EQ(frames[0].size(), 32u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6), (Bytes{0, 4, kHost, kCalculator, 0, 1}));
    EXPECT_EQ(Bytes(frames[0].begin() + 12, frames[0].end()), packet);
    std::string expected;
    // A line is printed ahead of each resend, so twenty sends give nineteen lines and the last
    // failure shows only in the result.
    for (int i = 1; i <= 19; ++i)
        expected += fmt::format("libvorpa: no ack for packet {}, sending it again ({})\n", seq_of(frames[0]), i);
    EXPECT_EQ(errors, expected);
}

TEST_F(Cx2Transport, OnlyTheHostsAcknowledgementOfTheSentFrameCounts) {
    // count is the number of frames the host has sent, starting at 1. The first send gets only
    // acknowledgements that must not count and then the bad frames that end the wait; the second
    // gets the right one.
    script->set_reaction([](Script& s, const Bytes& sent, int count) {
        const std::uint16_t seq = vorpa_get16(sent.data() + 8);
        if (count == 1) {
            s.push(ack_for(seq, kCalculator));  // to the calculator itself
            s.push(ack_for(static_cast<std::uint16_t>(seq + 1)));
            for (int i = 0; i < 3; ++i) s.push(bad_frame());
        } else {
            s.push(ack_for(seq));
        }
    });
    const Bytes packet(16, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorpa_cx2_write(&h, packet.data(), packet.size()), VORPA_OK);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(errors, fmt::format("libvorpa: no ack for packet {}, sending it again (1)\n", seq_of(sent()[0])));
}

// Intact frames meant for another receiver are not bad frames, so the limit of three does not end
// this wait. A separate limit of fifty does, and the write then sends its frame again.
TEST_F(Cx2Transport, FiftyFramesEndAnAcknowledgementWait) {
    script->set_reaction([](Script& s, const Bytes& sent, int count) {
        if (count == 1)
            for (int i = 0; i < 50; ++i) s.push(foreign_frame());
        else
            s.push(ack_for(vorpa_get16(sent.data() + 8)));
    });
    const Bytes packet(16, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorpa_cx2_write(&h, packet.data(), packet.size()), VORPA_OK);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent().size(), 2u);  // frames for another receiver get no acknowledgement
}

TEST_F(Cx2Transport, PayloadsDuringTheWaitAreQueuedUpToEight) {
    script->set_reaction([](Script& s, const Bytes& sent, int count) {
        // Those acknowledgements are sends as well and call the reaction again; without this check
        // each of them would make the script push nine more payloads.
        if (count != 1) return;  // the acknowledgements of the nine
        for (std::uint8_t i = 0; i < 9; ++i) s.push(frame(4, Bytes(3, i)));
        s.push(ack_for(vorpa_get16(sent.data() + 8)));
    });
    const Bytes packet(16, 0);
    ASSERT_EQ(vorpa_cx2_write(&h, packet.data(), packet.size()), VORPA_OK);
    // Eight is the capacity of the queue. Payloads that find it full are dropped, and the entries
    // already waiting are kept.
    EXPECT_EQ(h.cx2_queue_count, 8);
    for (std::uint8_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::uint8_t area[8] = {};
        ASSERT_EQ(vorpa_cx2_read(&h, area, sizeof area), VORPA_OK);
        EXPECT_EQ(Bytes(area, area + 4), (Bytes{i, i, i, 0}));
    }
    EXPECT_EQ(h.cx2_queue_count, 0);
    // The ninth was dropped: the next read takes what comes over USB.
    script->push(frame(4, {0x77}));
    std::uint8_t area[4] = {};
    ASSERT_EQ(vorpa_cx2_read(&h, area, sizeof area), VORPA_OK);
    EXPECT_EQ(area[0], 0x77);
}

TEST_F(Cx2Transport, QueuedPayloadIsCutToTheReadersArea) {
    // The block is not freed here: it belongs to the queue from now on, which is why it comes from
    // malloc and not from a local array.
    h.cx2_queue[0] = static_cast<std::uint8_t*>(std::malloc(6));
    std::memcpy(h.cx2_queue[0], "abcdef", 6);
    h.cx2_queue_len[0] = 6;
    h.cx2_queue_count = 1;
    char area[4] = {'x', 'x', 'x', 'x'};
    // Takes 3 of the 6 bytes. The rest, def, is lost with the entry, since the count goes to 0,
    // and the x left in fourth place shows that nothing is written past the size given.
    ASSERT_EQ(vorpa_cx2_read(&h, reinterpret_cast<std::uint8_t*>(area), 3), VORPA_OK);
    EXPECT_EQ(std::string(area, 4), "abcx");
    EXPECT_EQ(h.cx2_queue_count, 0);
}

TEST_F(Cx2Transport, ConnectGivesUpAfterTwentyReceives) {
    h.cx2_connected = 0;
    for (int i = 0; i < 20; ++i) script->push(foreign_frame());
    script->push(with_length(2, 13));
    EXPECT_FALSE(vorpa_cx2_connect(&h));
    // The clock request was the twenty-first frame; the next wait meets it.
    EXPECT_TRUE(vorpa_cx2_connect(&h));
}

// Service 1 draws two answers, and its 80 bytes show that 77 is a minimum and not a fixed size.
// The payload frame has flag 0x00 and so draws no acknowledgement, and service 2 brings the third
// frame.
TEST_F(Cx2Transport, ConnectAnswersTheOpeningAndDropsEarlyPayloads) {
    h.cx2_connected = 0;
    script->push(with_length(1, 80));
    script->push(frame(4, {1, 2, 3}, 0x00));
    script->push(with_length(2, 13));
    ASSERT_TRUE(vorpa_cx2_connect(&h));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0][1], 1);
    EXPECT_EQ(frames[1][1], 1);
    EXPECT_EQ(frames[2][1], 2);
    EXPECT_EQ(h.cx2_queue_count, 0);
    EXPECT_TRUE(vorpa_cx2_connect(&h));  // connected for good: nothing read
}

// The tenth frame ends the first read and the eleventh stays in the script for the second, so
// giving up loses no payload and leaves the handle usable.
TEST_F(Cx2Transport, ReadGivesUpAfterTenFramesWithoutPayload) {
    for (int i = 0; i < 10; ++i) script->push(foreign_frame());
    script->push(frame(4, {0x55}));
    std::uint8_t area[4] = {};
    EXPECT_EQ(vorpa_cx2_read(&h, area, sizeof area), VORPA_ERR_BAD_PACKET);
    ASSERT_EQ(vorpa_cx2_read(&h, area, sizeof area), VORPA_OK);
    EXPECT_EQ(area[0], 0x55);
}

TEST_F(Cx2Transport, WithoutConnectionReadAndWriteAreBusy) {
    h.cx2_connected = 0;
    device->unplug();  // every receive fails at once
    std::uint8_t area[16] = {};
    EXPECT_EQ(vorpa_cx2_read(&h, area, sizeof area), VORPA_ERR_BUSY);
    EXPECT_EQ(vorpa_cx2_write(&h, area, sizeof area), VORPA_ERR_BUSY);
}

TEST_F(Cx2Transport, ServicePacketsShorterThanAHeaderAreRefused) {
    // The frame itself is valid with its 12 + 10 bytes; it is the packet inside that falls short
    // of the 16-byte packet header.
    script->push(frame(4, Bytes(10, 0)));
    vorpa_packet packet;
    EXPECT_EQ(vorpa_packet_recv(&h, &packet), VORPA_ERR_BAD_PACKET);
}

TEST_F(Cx2Transport, BigPacketTravelsInOneFrameWithoutPacketAck) {
    script->set_reaction([](Script& s, const Bytes& sent, int) { s.push(ack_for(vorpa_get16(sent.data() + 8))); });
    // 1440 does not fit the one-byte size field, so that field holds 255 and the true size follows
    // the packet header in four bytes. The frame comes to 12 + 16 + 4 + 1440 = 1472 bytes.
    const Bytes payload(1440, 0x3C);
    ASSERT_EQ(vorpa_data_write(&h, payload.data(), payload.size()), VORPA_OK);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 12u + 16 + 4 + 1440);
    EXPECT_EQ(vorpa_get16(frames[0].data() + 6), frames[0].size());
    const std::uint8_t* packet = frames[0].data() + 12;
    EXPECT_EQ(packet[12], 255);  // data_size of a big packet
    EXPECT_EQ(packet[14], 0);    // CX II packets carry sequence 0
    EXPECT_EQ(vorpa_get32(packet + 16), 1440u);
    EXPECT_EQ(h.seq, 0);  // unchanged
}

}  // namespace
