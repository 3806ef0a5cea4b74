// The simulated TI-Nspire CX II, driven frame by frame through a fake port:
// the opening handshake, frame acknowledgements, service packets in
// service-4 frames, big packets, the OS install's messages and the frame faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "calcsim/nspire.hpp"
#include "support/fake_port.hpp"
#include "support/nspire_host.hpp"

namespace calcsim::nspire {
namespace {

using calcsim::testing::FakePort;
using calcsim::testing::ModelThread;
using namespace calcsim::nspire::testing;

// Fills n bytes with i * 13 + 1 modulo 256. Since 13 is odd, values repeat only after 256 bytes,
// so a lost or misplaced chunk changes the content: the second 1439-byte chunk starts with 20, not
// with 1.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return b;
}
// Splits a size into two 16-bit halves, high half first, so 3000 becomes 00 00 0B B8.
Bytes size32(std::size_t n) {
    return cat({be16(static_cast<std::uint16_t>(n >> 16)), be16(static_cast<std::uint16_t>(n))});
}

// The members are destroyed in reverse order, so the thread object goes before the device and port
// it works on. Keep thread_ last, and host_ after the port_ it is built from.
class Cx2Calculator : public ::testing::Test {
protected:
    // Puts the device together before the thread takes its model. Tests that check the opening
    // itself, or expect none, pass open = false and drive the port on their own.
    void start(Config config = cx2_config(), bool open = true) {
        device_.emplace(make_device(std::move(config)));
        thread_.emplace(*device_->model, port_);
        if (open) host_.open();
    }
    Calculator& calculator() { return device_->calculator; }
    // Builds a CX II configuration with a single fault. Packet 0 stands for a fault in force
    // before the host has sent anything, and 2 without a service hits the first request after the
    // opening. With a service, the count covers that service alone, so 1 picks its first packet.
    static Config with_fault(std::size_t packet, FaultAction action, std::optional<std::uint16_t> service = {}) {
        auto config = cx2_config();
        config.faults.on_packet = {Fault{.packet = packet, .service = service, .action = std::move(action)}};
        return config;
    }
    Bytes info_request_frame() { return host_.frame(kPackets, encode(host_.packet(kDeviceInfoService, {0x02})), kWantsAck); }

    FakePort port_;
    Cx2Host host_{port_};
    std::optional<Device> device_;
    std::optional<ModelThread> thread_;
};

// Walks through the three steps of the opening. In each the calculator speaks first, and the
// host's answer, not its acknowledgement, moves the calculator on to the next.
TEST_F(Cx2Calculator, OpensTheConversationItself) {
    start(cx2_config(), false);
    port_.host_claim(0);
    const auto hello = host_.expect();
    EXPECT_EQ(hello.header.service, kHello);
    EXPECT_GE(hello.header.length, 77);
    EXPECT_EQ(hello.data.at(0), 0);
    EXPECT_EQ(hello.header.src, kCalculatorNode);
    EXPECT_EQ(hello.header.dst, kHostNode);
    EXPECT_EQ(hello.header.flags & kWantsAck, kWantsAck);
    host_.ack(hello.header);
    EXPECT_TRUE(host_.quiet());  // service 2 waits for the host's answer

    // The answer is written twice, but only one connect frame may follow: a second would break the
    // quiet check after the acknowledgement.
    host_.write(host_.frame(kHello, {0x80}));
    host_.write(host_.frame(kHello, {0x80}));
    const auto connect = host_.expect();
    EXPECT_EQ(connect.header.service, kConnect);
    // A frame's length counts its 12-byte header as well, so one byte of data gives 13.
    EXPECT_EQ(connect.header.length, 13);
    EXPECT_EQ(connect.data, Bytes{0x00});
    host_.ack(connect.header);
    EXPECT_TRUE(host_.quiet());

    host_.write(host_.frame(kConnect, cat({{0x80}, Bytes(16, 0)})));
    const auto status = host_.expect();
    EXPECT_EQ(status.header.service, kStatus);
    EXPECT_EQ(status.header.length, 13);
    EXPECT_EQ(status.data, Bytes{0x01});
    host_.ack(status.header);
    host_.write(host_.frame(kStatus, {0x81, 0x03}));
    EXPECT_TRUE(host_.quiet());

    // A reset makes the calculator forget the finished handshake, and the next claim starts again
    // at the hello.
    port_.host_reset();
    port_.host_claim(0);
    EXPECT_EQ(host_.expect().header.service, kHello);
}

// A frame is acknowledged when it is intact, addressed to the calculator, asks for it and isn't an
// acknowledgement itself. Whether the service is known makes no difference at this level.
TEST_F(Cx2Calculator, AcknowledgesTheFramesThatAskForIt) {
    start();
    auto bad_sum = host_.frame(3, {1, 2}, kWantsAck);
    bad_sum[11] ^= 0x01;
    const auto to_node = [](std::uint8_t service, std::uint8_t dst) {
        return encode(Frame{.byte0 = 0, .service = service, .src = kHostNode, .dst = dst, .byte4 = 0,
                            .flags = kWantsAck, .seq = 900, .data = {1}});
    };
    // The first row asks with kWantsAck | 0x02 and gets 0x02 back: the answer keeps the other flag
    // bit and drops kWantsAck, so it doesn't ask for an acknowledgement in turn.
    const struct {
        const char* what;
        Bytes wire;
        std::optional<std::uint8_t> ack_flags;  // none: not acknowledged
    } cases[] = {
        {"unknown service", host_.frame(3, {1, 2, 3}, kWantsAck | 0x02), 0x02},
        {"service 8 again", host_.frame(kStatus, {0x81, 0x03}, kWantsAck), 0x00},
        {"no ack asked", host_.frame(3, {1}, 0), std::nullopt},
        {"for receiver 0x05", to_node(3, 0x05), std::nullopt},
        {"bad checksum", bad_sum, std::nullopt},
        {"an acknowledgement", to_node(kPackets | kAckBit, kCalculatorNode), std::nullopt},
    };
    for (const auto& c : cases) {
        host_.write(c.wire);
        if (!c.ack_flags) {
            EXPECT_TRUE(host_.quiet()) << c.what;
            continue;
        }
        const auto ack = port_.host_read();
        ASSERT_TRUE(ack) << c.what;
        const auto sent = decode_frame(c.wire).header;
        const auto got = decode_frame(*ack);
        EXPECT_TRUE(got.intact) << c.what;
        EXPECT_EQ(got.header.service, sent.service | kAckBit) << c.what;
        EXPECT_EQ(got.header.src, kCalculatorNode) << c.what;
        EXPECT_EQ(got.header.dst, kHostNode) << c.what;
        EXPECT_EQ(got.header.flags, *c.ack_flags) << c.what;
        EXPECT_EQ(got.header.length, 12) << c.what;
        EXPECT_EQ(got.header.seq, sent.seq) << c.what;
    }
    EXPECT_TRUE(host_.quiet());
}

// Delivery is confirmed by the frame layer alone: the reply's packet header has a zero ack byte
// and sequence number, and the close draws no packet-level ACK, unlike on plain USB.
TEST_F(Cx2Calculator, CarriesServicePacketsInFramesWithoutPacketAcks) {
    start();
    EXPECT_TRUE(host_.send_packet(host_.packet(kDeviceInfoService, {0x02})));
    const auto reply = host_.read_packet();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->record.intact);
    EXPECT_EQ(reply->record.header.ack_byte, 0);
    EXPECT_EQ(reply->record.header.seq, 0);
    EXPECT_EQ(reply->record.header.src_sid, kDeviceInfoService);
    EXPECT_EQ(reply->record.header.dst_sid, 0x8000);
    EXPECT_EQ(reply->record.payload[0], 0x02);
    host_.close(kDeviceInfoService);
    EXPECT_TRUE(host_.quiet());
}

// Each payload is one marker byte and up to 1439 bytes of content. 3000 bytes therefore come as
// 1439 + 1439 + 122, which gives the payload sizes 1440, 1440 and 123.
TEST_F(Cx2Calculator, ReadsInBigPacketsOneFrameAtATime) {
    start();
    const auto content = pattern(3000);
    calculator().add_file("/documents/big.tns", content);
    const auto reply = host_.ask(kFileService, cat({be16(0x0701), padded("/documents/big.tns")}));
    EXPECT_EQ(reply, cat({be16(0x0301), Bytes(9, 0), size32(3000)}));
    EXPECT_TRUE(host_.send_packet(host_.packet(kFileService, {0x04})));
    Bytes received;
    std::vector<std::size_t> sizes;
    while (received.size() < content.size()) {
        const auto frame = host_.expect();
        ASSERT_EQ(frame.header.service, kPackets);
        const auto packet = decode(frame.data);
        ASSERT_TRUE(packet.record.intact);
        sizes.push_back(packet.record.payload.size());
        // A payload above 254 bytes needs the big packet form. The last one, with 123 bytes, goes
        // back to the ordinary form.
        EXPECT_EQ(packet.big, packet.record.payload.size() > 254);
        received.insert(received.end(), packet.record.payload.begin() + 1, packet.record.payload.end());
        EXPECT_TRUE(host_.quiet());  // the next frame waits for our acknowledgement
        host_.ack(frame.header);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1440, 1440, 123}));
    EXPECT_EQ(received, content);
}

TEST_F(Cx2Calculator, WritesFromBigPackets) {
    start();
    const auto content = pattern(3000);
    EXPECT_EQ(host_.ask(kFileService, cat({be16(0x0301), padded("/w.tns"), size32(3000)})), Bytes{0x04});
    for (std::size_t at = 0; at < content.size(); at += 1439) {
        const auto n = std::min<std::size_t>(1439, content.size() - at);
        EXPECT_TRUE(host_.send_packet(
            host_.packet(kFileService, cat({{0x05}, Bytes(content.begin() + at, content.begin() + at + n)}))));
    }
    const auto done = host_.read_packet();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->record.payload, (Bytes{0xFF, 0x00}));
    EXPECT_EQ(calculator().file("/w.tns")->content, content);
}

// Each chunk gets its own reply, where plain USB confirms just the first. A configured message
// follows the reply to the chunk it is tied to, here the second. When that message is the refusal
// FF 01, the third chunk is answered with FF 01 too, no progress follows and nothing is installed.
TEST_F(Cx2Calculator, OsInstallConfirmsEveryChunkAndSendsItsMessages) {
    const struct {
        const char* what;
        Bytes message_after_second;
        std::vector<Bytes> replies;  // after the size request's 04
        bool installed;
    } cases[] = {
        {"a message",
         {0x00, 0x10, 0x00, 0x00},
         {{0xFF, 0x00}, {0xFF, 0x00}, {0x00, 0x10, 0x00, 0x00}, {0xFF, 0x00}, {0, 10}, {0, 40}, {0, 70}, {0, 100}},
         true},
        {"a refusal", {0xFF, 0x01}, {{0xFF, 0x00}, {0xFF, 0x00}, {0xFF, 0x01}, {0xFF, 0x01}}, false},
    };
    // Each row builds its own port, host and device, because an install leaves its mark on the
    // device.
    for (const auto& c : cases) {
        FakePort port;
        Cx2Host host(port);
        auto config = cx2_config();
        config.os.messages = {{2, c.message_after_second}};
        auto device = make_device(config);
        ModelThread thread(*device.model, port);
        host.open();
        const auto image = pattern(3 * 1439);
        EXPECT_EQ(host.ask(kOsInstallService, cat({{0x03}, size32(image.size())})), Bytes{0x04}) << c.what;
        for (std::size_t at = 0; at < image.size(); at += 1439)
            EXPECT_TRUE(host.send_packet(
                host.packet(kOsInstallService, cat({{0x05}, Bytes(image.begin() + at, image.begin() + at + 1439)}))));
        // Reads until the line stays quiet for kQuiet instead of counting, so surplus replies are
        // caught as well.
        std::vector<Bytes> replies;
        while (auto p = host.read_packet(kQuiet)) replies.push_back(p->record.payload);
        EXPECT_EQ(replies, c.replies) << c.what;
        EXPECT_EQ(device.calculator.installed_os().has_value(), c.installed) << c.what;
    }
}

// The same frame arrives three times. The first two arrivals each draw three damaged frames and no
// acknowledgement, 2 * 3 = 6, and the third gets the one acknowledgement and the one reply.
TEST_F(Cx2Calculator, LostAcknowledgementsMakeTheHostResendAndTheRequestRunsOnce) {
    start(with_fault(2, LoseFrameAcks{.count = 2, .bad_frames = 3}));
    const auto request = info_request_frame();
    std::size_t bad = 0;
    std::size_t replies = 0;
    std::size_t acks = 0;
    for (int arrival = 1; arrival <= 3; ++arrival) {
        host_.write(request);
        while (auto raw = port_.host_read(kQuiet)) {
            const auto f = decode_frame(*raw);
            if (!f.intact) {
                ++bad;
            } else if (f.header.service == (kPackets | kAckBit)) {
                ++acks;
                EXPECT_EQ(arrival, 3);
            } else if (f.header.service == kPackets) {
                ++replies;
                host_.ack(f.header);
            }
        }
    }
    EXPECT_EQ(bad, 6u);
    EXPECT_EQ(acks, 1u);
    EXPECT_EQ(replies, 1u);
    const auto packets = calculator().received_packets();
    // One reply alone wouldn't prove that the request ran once, so this also counts the packets
    // the calculator took in for the service.
    EXPECT_EQ(std::ranges::count_if(packets, [](const auto& p) { return p.header.dst_sid == kDeviceInfoService; }), 1);
}

// The foreign frames ask for an acknowledgement but are addressed to 0x05, so the host owes none.
// The test sends none, and the reply still comes.
TEST_F(Cx2Calculator, FramesForAnotherReceiverComeBeforeTheReply) {
    start(with_fault(2, ForeignFrames{.count = 10}));
    host_.write(info_request_frame());
    EXPECT_EQ(host_.expect().header.service, kPackets | kAckBit);
    for (int i = 0; i < 10; ++i) {
        const auto f = host_.expect();
        EXPECT_EQ(f.header.dst, 0x05);
        EXPECT_EQ(f.header.flags & kWantsAck, kWantsAck);
    }
    const auto reply = host_.expect();
    EXPECT_EQ(reply.header.dst, kHostNode);
    EXPECT_EQ(decode(reply.data).record.payload.at(0), 0x02);
}

TEST_F(Cx2Calculator, ExtraPayloadsArriveBeforeTheAcknowledgement) {
    std::vector<Bytes> extras;
    for (std::uint8_t i = 1; i <= 9; ++i) extras.push_back({0x10, i});
    start(with_fault(1, ExtraPayloads{.payloads = extras}, kDeviceInfoService));
    host_.write(info_request_frame());
    for (const auto& extra : extras) {
        const auto f = host_.expect();
        ASSERT_EQ(f.header.service, kPackets);
        EXPECT_EQ(f.header.flags & kWantsAck, 0);
        const auto p = decode(f.data);
        EXPECT_EQ(p.record.payload, extra);
        EXPECT_EQ(p.record.header.dst_sid, 0x8000);
        EXPECT_EQ(p.record.header.src_sid, kDeviceInfoService);
    }
    EXPECT_EQ(host_.expect().header.service, kPackets | kAckBit);
    EXPECT_EQ(decode(host_.expect().data).record.payload.at(0), 0x02);
}

TEST_F(Cx2Calculator, SplitsLongFramesOverTwoTransfers) {
    start();
    // Set after the opening so that the handshake frames still travel whole. The 12-byte
    // acknowledgement is below the limit of 14 and stays in one transfer; only the longer reply is
    // cut.
    calculator().set_faults(Faults{.split_frames_at = 14});
    host_.write(info_request_frame());
    const auto ack = port_.host_read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->size(), 12u);
    const auto first = port_.host_read();
    const auto rest = port_.host_read();
    ASSERT_TRUE(first && rest);
    EXPECT_EQ(first->size(), 14u);
    const auto whole = decode_frame(cat({*first, *rest}));
    EXPECT_TRUE(whole.intact);
    EXPECT_EQ(whole.header.length, first->size() + rest->size());
}

// Two layers are checked apart. The frame is built around the damaged packet, so it is intact and
// gets its acknowledgement, and then the packet inside is refused with a NACK of its own.
TEST_F(Cx2Calculator, ABadPacketInAGoodFrameIsRefused) {
    start();
    auto wire = encode(host_.packet(kDeviceInfoService, {0x02}));
    // Byte 15 ends the 16-byte packet header; one more than its right value breaks the header's
    // sum.
    wire[15] = static_cast<std::uint8_t>(wire[15] + 1);
    EXPECT_TRUE(host_.send_packet(host_.packet(kDeviceInfoService, {0x02})));
    host_.read_packet();
    host_.write(host_.frame(kPackets, wire, kWantsAck));
    EXPECT_EQ(host_.expect().header.service, kPackets | kAckBit);
    const auto nack = host_.read_packet();
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->record.header.src_sid, kNackSender);
}

TEST_F(Cx2Calculator, SilentFromTheStartNeverOpensTheConversation) {
    start(with_fault(0, Silence{}), false);
    port_.host_claim(0);
    EXPECT_TRUE(host_.quiet());
}

}  // namespace
}  // namespace calcsim::nspire
