// Failures of a simulated TI-Nspire as CalcHandle reports them.
#include "vorpa/calc_handle.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/vorpa_nspire.hpp"

namespace {

using calcsim::Bytes;
using namespace calcsim::nspire;
using Kind = vorpa::CalcError::Kind;

// Plants faults in a simulated calculator and checks which CalcError comes out of CalcHandle, or
// that the operation succeeds in spite of them. A test puts its faults into a Config, plugs the
// calculator into the testbed, opens a handle on it and runs file or OS operations; afterwards it
// may ask the calculator what it received or stored. The tests of Faulty run on both transports,
// while PlainFaults and Cx2Faults hold those that make sense on one only. Faults tied to a packet
// are counted from the opening of the handle, so each such test needs a freshly opened calculator.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // The values start 1, 14, 27 and wrap at 256, so byte 20 is 261 - 256 = 5. As 13 is odd they
    // repeat only after 256 bytes, which is no divisor of either chunk size, so a lost or swapped
    // chunk changes the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return bytes;
}

template <class T>
std::optional<vorpa::CalcError> error_of(const vorpa::CalcResult<T>& result) {
    // The sense is turned round here: an empty optional means success, so has_value() on the
    // outcome of an Operation means that it failed.
    if (result.has_value()) return std::nullopt;
    return result.error();
}

using Operation = std::function<std::optional<vorpa::CalcError>(vorpa::CalcHandle&)>;

const Operation kCreateDir = [](vorpa::CalcHandle& calc) { return error_of(calc.create_dir("/made")); };

Faults packet_faults(std::vector<Fault> on_packet) {
    Faults faults;
    faults.on_packet = std::move(on_packet);
    return faults;
}

Faults refusals(std::map<FileOp, std::uint16_t> codes) {
    Faults faults;
    faults.refusals = std::move(codes);
    return faults;
}

// Lets a row of a table build an OsInstall in place with one member changed and the others at
// their defaults.
template <class Edit>
OsInstall os_install(Edit edit) {
    OsInstall os;
    edit(os);
    return os;
}

// The n-th request to the file service after the handle is open.
Fault on_file_request(std::size_t n, FaultAction action) { return Fault{n, kFileService, std::move(action)}; }

class Faulty : public ::testing::TestWithParam<Transport> {
protected:
    // The order of these members matters. They are destroyed from the last to the first, so the
    // handle goes before the calculator and the calculator before the testbed.
    calcsim::Testbed testbed;
    std::optional<tessarel::testing::PluggedNspire> plugged;
    std::optional<vorpa::CalcHandle> calc;

    bool cx2() const { return GetParam() == Transport::Cx2; }
    // File content carried by one packet. The CX II value is one less than the 1440 bytes of data
    // in a full packet; the plain one stays below 255, the size that marks a big packet.
    std::size_t chunk() const { return cx2() ? 1439 : 253; }

    // Returns nothing because ASSERT_TRUE leaves the function with a bare return. The default
    // address 2 keeps clear of those that open_another hands out from 10 upwards.
    void open_with(Faults faults = {}, std::uint8_t address = 2) {
        Config config = tessarel::testing::nspire_config(GetParam());
        config.faults = std::move(faults);
        config.usb.address = address;
        plugged.emplace(tessarel::testing::plug_nspire(testbed, std::move(config)));
        auto opened = tessarel::testing::open_nspire(*plugged);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        calc.emplace(std::move(*opened));
    }
    Calculator& calculator() { return plugged->calculator; }

    // One more calculator on the same bus (a process has one testbed), for a case of a table.
    vorpa::CalcResult<vorpa::CalcHandle> open_another(Config config) {
        // Each call takes a new address, 10, then 11 and so on, so the calculators of earlier
        // cases are not mistaken for this one.
        config.usb.address = next_address_++;
        auto device = tessarel::testing::plug_nspire(testbed, std::move(config));
        return tessarel::testing::open_nspire(device);
    }

private:
    std::uint8_t next_address_ = 10;
};

// The kind is chosen by operation and code together. 0xFF0A and 0xFF0F give a listing two
// different kinds, and 0xFF0B is Exists for a folder creation while the next test has it come
// through a copy as a bare refusal.
TEST_P(Faulty, RefusalsBecomeTheirErrors) {
    Bytes buffer(10);
    const struct {
        const char* what;
        FileOp op;
        std::uint16_t code;
        Operation run;
        Kind kind;
    } cases[] = {
        {"attributes", FileOp::Attributes, 0xFF0A, [](auto& c) { return error_of(c.attr("/f.tns")); },
         Kind::DoesNotExist},
        {"listing, not found", FileOp::List, 0xFF0A, [](auto& c) { return error_of(c.list_dir("/d")); },
         Kind::DoesNotExist},
        {"listing, not a folder", FileOp::List, 0xFF0F, [](auto& c) { return error_of(c.list_dir("/d")); },
         Kind::Invalid},
        {"folder creation", FileOp::CreateFolder, 0xFF0B, kCreateDir, Kind::Exists},
        {"folder deletion", FileOp::DeleteFolder, 0xFF0C, [](auto& c) { return error_of(c.delete_dir("/d")); },
         Kind::DoesNotExist},
        {"file deletion", FileOp::DeleteFile, 0xFF0A, [](auto& c) { return error_of(c.delete_file("/f.tns")); },
         Kind::Exists},
        {"file read", FileOp::Read, 0xFF0A,
         [&](auto& c) { return error_of(c.read_file("/f.tns", buffer, {})); }, Kind::DoesNotExist},
        {"file write", FileOp::Write, 0xFF0D,
         [&](auto& c) { return error_of(c.write_file("/g.tns", buffer, {})); }, Kind::Invalid},
    };
    open_with();
    // The file and the folder do exist, so an error can only come from the planted refusal.
    ASSERT_TRUE(calculator().add_file("/f.tns", pattern(10)));
    ASSERT_TRUE(calculator().add_folder("/d"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calculator().set_faults(refusals({{c.op, c.code}}));
        const auto error = c.run(*calc);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind) << error->debug();
    }
}

TEST_P(Faulty, CopyAndMoveRefusalsCarryTheCode) {
    open_with();
    ASSERT_TRUE(calculator().add_file("/f.tns", pattern(10)));
    calculator().set_faults(refusals({{FileOp::Copy, 0xFF0B}, {FileOp::Move, 0xFF0E}}));
    const auto copy = calc->copy("/f.tns", "/g.tns");
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().debug(), "Refused(65291)");
    const auto move = calc->move_file("/f.tns", "/g.tns");
    ASSERT_FALSE(move.has_value());
    EXPECT_EQ(move.error().message(), "The calculator refused (it replied 0xff0e)");
}

TEST_P(Faulty, CorruptAnswersAreInvalidPackets) {
    struct Case {
        const char* what;
        CorruptAnswer corrupt;
    };
    std::vector<Case> cases{
        {"reply data sum", {CorruptAnswer::Target::Reply, CorruptAnswer::Field::DataSum}},
        {"reply header sum", {CorruptAnswer::Target::Reply, CorruptAnswer::Field::HeaderSum}},
    };
    if (!cx2()) {  // a CX II acknowledges frames, not packets
        cases.push_back({"ACK data sum", {CorruptAnswer::Target::Ack, CorruptAnswer::Field::DataSum}});
        cases.push_back({"ACK header sum", {CorruptAnswer::Target::Ack, CorruptAnswer::Field::HeaderSum}});
    }
    // A new calculator for each case, because the fault is tied to the first file request after
    // opening and a used handle would be past it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = tessarel::testing::nspire_config(GetParam());
        config.faults.on_packet = {on_file_request(1, c.corrupt)};
        auto opened = open_another(config);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        const auto error = kCreateDir(*opened);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), Kind::InvalidPacket) << error->debug();
    }
}

TEST_P(Faulty, PacketsForOtherServicesAreAnsweredAndTheWaitGoesOn) {
    // A listing: both of its first two requests wait for an answer on either transport.
    open_with(packet_faults({on_file_request(1, ForeignPacket{0x1234}), on_file_request(2, ForeignPacket{kCloseSender})}));
    ASSERT_TRUE(calculator().add_file("/d/f.tns", pattern(3)));
    const auto listing = calc->list_dir("/d");
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    EXPECT_EQ(listing->size(), 1u);

    bool refused_foreign = false, acknowledged_close_id = false;
    // Looks for the host's answers to the two foreign packets. Such an answer carries the service
    // number it replies to as a two-byte payload, high byte first: 0x12 and 0x34 make 0x1234. An
    // unknown service must be refused, while the close sender must be acknowledged.
    for (const auto& packet : calculator().received_packets()) {
        if (packet.header.ack_byte != 0x0A || packet.payload.size() != 2) continue;
        const std::uint16_t answered = static_cast<std::uint16_t>(packet.payload[0] << 8 | packet.payload[1]);
        if (answered == 0x1234 && packet.header.src_sid == kNackSender) refused_foreign = true;
        if (answered == kCloseSender &&
            (packet.header.src_sid == kAckSender || packet.header.src_sid == kAckSenderSeqZero))
            acknowledged_close_id = true;
    }
    EXPECT_TRUE(refused_foreign);
    EXPECT_TRUE(acknowledged_close_id);
}

TEST_P(Faulty, UnplugMidTransfer) {
    Faults unplug;
    // Both transfers are longer than this, 40 * 253 = 10120 bytes on plain USB and 40 * 1439 =
    // 57560 on a CX II, so the device vanishes with the write under way.
    unplug.unplug_after_bytes = 6000;
    open_with(unplug);
    const Bytes content = pattern(40 * chunk());
    const auto written = calc->write_file("/big.tns", content, {});
    ASSERT_FALSE(written.has_value());
    // Plain USB sees the device vanish; a CX II cannot get its frame out.
    EXPECT_EQ(written.error().kind(), cx2() ? Kind::Busy : Kind::NoDevice) << written.error().debug();
    EXPECT_FALSE(calc->create_dir("/after").has_value());
}

TEST_P(Faulty, OsInstallFailures) {
    const Bytes image = pattern(3 * chunk());
    // The cases fail at three successive stages: the announcement of the size, the first chunk,
    // and the replies after the image has been sent. In the last one a normal reply of 5 comes
    // before the FF, so the host has to keep reading.
    const struct {
        const char* what;
        OsInstall os;
    } cases[] = {
        {"size request refused", os_install([](OsInstall& os) { os.refuse_request = 0x0500; })},
        {"first chunk answered 05 00", os_install([](OsInstall& os) { os.first_chunk_reply = 0x0500; })},
        {"install reply FF", os_install([](OsInstall& os) { os.install_replies = {{0x00, 5}, {0xFF, 0x03}}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = tessarel::testing::nspire_config(GetParam());
        config.os = c.os;
        auto opened = open_another(config);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        const auto sent = opened->send_os(image, {});
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind(), Kind::Unknown) << sent.error().debug();
        EXPECT_EQ(sent.error().message(), "unknown error");
    }
}

TEST_P(Faulty, OsInstallEndsAtTheFirstReplyOfAHundred) {
    // Replies past the one of 100 would be an error if they were read.
    Config config = tessarel::testing::nspire_config(GetParam());
    // The second bytes are percentages, 5, 0x32 = 50 and 0x64 = 100. The FF after them would fail
    // the install, so success proves that reading stopped at 100.
    config.os.install_replies = {{0x00, 5}, {0x00, 0x32}, {0x00, 0x64}, {0xFF, 0x01}};
    auto opened = open_another(config);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    // One byte more than a chunk, so the image takes a second packet that holds a single byte.
    const Bytes image = pattern(chunk() + 1);
    const auto sent = opened->send_os(image, {});
    EXPECT_TRUE(sent.has_value()) << sent.error().debug();
}

// Runs each test of Faulty once for either transport. The names given here become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, Faulty, ::testing::Values(Transport::Plain, Transport::Cx2),
                         [](const auto& info) { return info.param == Transport::Cx2 ? "Cx2" : "Cx"; });

// Plain USB only: its packets are acknowledged one by one.
class PlainFaults : public Faulty {};

TEST_P(PlainFaults, NackFromTheCalculatorIsAnInvalidPacket) {
    // The fault strikes the first file request only, which is why the second attempt at the end
    // can succeed on the same handle.
    open_with(packet_faults({on_file_request(1, Nack{})}));
    const auto error = kCreateDir(*calc);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::InvalidPacket);
    EXPECT_EQ(error->message(), "Invalid packet received");
    // Nothing is resent; the service was closed, so the next request goes through.
    EXPECT_FALSE(calculator().has_folder("/made"));
    EXPECT_FALSE(kCreateDir(*calc).has_value());
}

TEST_P(PlainFaults, SilentCalculatorTimesOutAndLeavesTheServiceOpen) {
    // Waits out the bulk time-out twice: once for the request, once for the close.
    open_with(packet_faults({on_file_request(1, Silence{})}));
    const auto error = kCreateDir(*calc);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::Timeout);
    EXPECT_EQ(error->message(), "Timeout");
    // The close failed too, so the handle stays busy until it is made anew.
    const auto next = kCreateDir(*calc);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->kind(), Kind::Busy);
}

INSTANTIATE_TEST_SUITE_P(Cx, PlainFaults, ::testing::Values(Transport::Plain));

// A class of its own because gtest instantiates by suite: tests declared on Faulty would run on
// both transports, and those declared here run only with the values given for Cx2Faults.
class Cx2Faults : public Faulty {};

TEST_P(Cx2Faults, LostFrameAcknowledgementsAreResent) {
    open_with(packet_faults({on_file_request(1, LoseFrameAcks{2, 3})}));
    ::testing::internal::CaptureStderr();
    const auto error = kCreateDir(*calc);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(error.has_value()) << error->debug();
    EXPECT_TRUE(calculator().has_folder("/made"));
    unsigned seq = 0;
    // The frame number is not known beforehand, so it is read from the first line and then
    // required in both. This also shows that a resend keeps its number.
    ASSERT_EQ(std::sscanf(errors.c_str(), "libvorpa: no ack for packet %u,", &seq), 1) << errors;
    EXPECT_EQ(errors, fmt::format("libvorpa: no ack for packet {0}, sending it again (1)\n"
                                  "libvorpa: no ack for packet {0}, sending it again (2)\n",
                                  seq));
}

TEST_P(Cx2Faults, TwentySendsWithoutAcknowledgementAreBusy) {
    // Twenty lost acknowledgements use up all the sends a write has. With one fewer the last send
    // would be acknowledged and the folder made.
    open_with(packet_faults({on_file_request(1, LoseFrameAcks{20, 3})}));
    ::testing::internal::CaptureStderr();
    const auto error = kCreateDir(*calc);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::Busy);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 19);
    EXPECT_NE(errors.find("sending it again (19)\n"), std::string::npos);
}

TEST_P(Cx2Faults, FramesForOtherReceiversAndSplitFramesDoNotDisturb) {
    Faults faults = packet_faults({on_file_request(1, ForeignFrames{3})});
    // Splits the calculator's frames after 100 bytes, which hits the file content on its way to
    // the host: 5000 bytes take four chunks, three of 1439 and one of 683. The read must join them
    // again without a byte out of place.
    faults.split_frames_at = 100;
    open_with(faults);
    ASSERT_TRUE(calculator().add_file("/f.tns", pattern(5000)));
    EXPECT_FALSE(kCreateDir(*calc).has_value());
    Bytes buffer(5000);
    const auto read = calc->read_file("/f.tns", buffer, {});
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(buffer, pattern(5000));
    EXPECT_TRUE(calc->write_file("/g.tns", buffer, {}).has_value());
    EXPECT_EQ(calculator().file("/g.tns")->content, buffer);
}

TEST_P(Cx2Faults, PayloadsQueuedDuringAWaitAreReadOldestFirstAndDroppedAtTheNextOpen) {
    // Two attribute replies arrive before the request's frame is acknowledged:
    // the first is taken as the answer, the second dies with its service.
    const Bytes first{0x20, 0, 0, 0, 42, 0, 0, 0, 7, 0, 0};
    // After the 0x20 come the size in four bytes and the date in four, high byte first, so the
    // first reply says 42 and 7 and this one 99 and 8. None of them fits the real file of 10
    // bytes, which makes it plain which reply was used.
    const Bytes second{0x20, 0, 0, 0, 99, 0, 0, 0, 8, 1, 0};
    open_with(packet_faults({on_file_request(1, ExtraPayloads{{first, second}})}));
    ASSERT_TRUE(calculator().add_file("/f.tns", pattern(10)));
    const auto attr = calc->attr("/f.tns");
    ASSERT_TRUE(attr.has_value()) << attr.error().debug();
    EXPECT_EQ(attr->size, 42u);
    EXPECT_EQ(attr->date, 7u);
    const auto again = calc->attr("/f.tns");
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    // The true size. A 99 here would mean that the queued reply had outlived its service and been
    // taken for the new answer.
    EXPECT_EQ(again->size, 10u);
}

TEST_P(Cx2Faults, OsMessagesAreReportedAndFfRefuses) {
    const Bytes image = pattern(3 * 1439);
    const struct {
        const char* what;
        Bytes message;
        std::optional<std::uint16_t> refusal;
    } cases[] = {
        {"a progress message", {0x00, 0x10, 0x00, 0x00}, std::nullopt},
        {"a refusal", {0xFF, 0x01}, 0xFF01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = cx2_config();
        config.os.messages = {{1, c.message}};
        auto opened = open_another(config);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        ::testing::internal::CaptureStderr();
        const auto sent = opened->send_os(image, {});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // The report shows four bytes whatever the length of the message, so a short one is filled
        // up with zeros: FF 01 appears as ff 01 00 00.
        Bytes shown = c.message;
        shown.resize(4, 0);
        std::size_t left = 0;
        // The number of bytes left is taken from the output and put back into the expected line.
        // Comparing the whole text then also proves that the message was reported once and nothing
        // else was printed.
        ASSERT_EQ(std::sscanf(errors.c_str(), "libvorpa: OS send, at %zu bytes left", &left), 1) << errors;
        EXPECT_EQ(errors, fmt::format("libvorpa: OS send, at {} bytes left: the calculator said "
                                      "{:02x} {:02x} {:02x} {:02x}\n",
                                      left, shown[0], shown[1], shown[2], shown[3]));
        if (c.refusal) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_EQ(sent.error().kind(), Kind::Refused);
            EXPECT_EQ(sent.error().refused_code(), *c.refusal);
        } else {
            EXPECT_TRUE(sent.has_value()) << sent.error().debug();
        }
    }
}

// The frame numbers come from a source that all handles of the process share, so drawing one must
// be safe between threads. Opening inside the threads puts the first use of that source into the
// race as well.
TEST_P(Cx2Faults, TwoCalculatorsOnTwoThreadsNeverShareAFrameNumber) {
    std::vector<tessarel::testing::PluggedNspire> calculators;
    for (std::uint8_t address : {2, 3}) {
        Config config = cx2_config();
        config.usb.address = address;
        calculators.push_back(tessarel::testing::plug_nspire(testbed, config));
    }
    // Each thread makes the process's first connections at the same time, then writes.
    const Bytes content = pattern(40 * 1439);
    // Each thread writes only the slot of its own index, so the array needs no lock.
    std::optional<vorpa::CalcError> errors[2];
    auto open_and_write = [&](std::size_t i) {
        auto opened = tessarel::testing::open_nspire(calculators[i]);
        errors[i] = opened ? error_of(opened->write_file("/a.tns", content, {})) : opened.error();
    };
    std::thread first(open_and_write, 0);
    std::thread second(open_and_write, 1);
    // Both threads must be done before the errors and the recorded frames are read, since nothing
    // else orders those reads after the writes.
    first.join();
    second.join();
    ASSERT_FALSE(errors[0].has_value()) << errors[0]->debug();
    ASSERT_FALSE(errors[1].has_value()) << errors[1]->debug();

    // The numbers of the frames the host originated (acknowledgements echo the calculator's).
    auto host_numbers = [](const Calculator& calculator) {
        std::set<std::uint16_t> numbers;
        // 0xFE is the host's address and bit 7 of the service marks an acknowledgement. As the
        // numbers go into a set, a frame that was sent again counts once.
        for (const auto& frame : calculator.received_frames())
            if (frame.header.src == 0xFE && !(frame.header.service & 0x80)) numbers.insert(frame.header.seq);
        return numbers;
    };
    const auto a = host_numbers(calculators[0].calculator);
    const auto b = host_numbers(calculators[1].calculator);
    // Forty chunks need at least forty frames, and opening adds more. Without this check two empty
    // sets would pass as sharing nothing.
    EXPECT_GT(a.size(), 40u);
    EXPECT_GT(b.size(), 40u);
    std::vector<std::uint16_t> shared;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << shared.size() << " numbers sent to both";
}

INSTANTIATE_TEST_SUITE_P(Cx2, Cx2Faults, ::testing::Values(Transport::Cx2));

// Stands outside the fixtures because open_with demands that opening succeeds, and here it has to
// fail.
TEST(Cx2Connect, CalculatorThatNeverOpensTheConversationIsBusy) {
    // Waits out the connect limit of 17 s.
    calcsim::Testbed testbed;
    Config config = cx2_config();
    config.faults.on_packet = {Fault{0, std::nullopt, Silence{}}};
    auto device = tessarel::testing::plug_nspire(testbed, config);
    const auto started = std::chrono::steady_clock::now();
    const auto opened = tessarel::testing::open_nspire(device);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), Kind::Busy);
    // The lower bound shows that the host waited out its limit and did not give up early; the
    // upper one leaves four seconds for a slow machine.
    EXPECT_GE(waited, std::chrono::seconds(17));
    EXPECT_LT(waited, std::chrono::seconds(21));
}

}  // namespace
