/*
 * Plays the host's side of the link in lockstep: requests go out through host_write, and answers
 * are taken from host_read in arrival order, so one unexpected message shifts the checks after it.
 * open() comes first, because it claims the pipe and moves the host's service id from
 * kAddressService to 0x8000; close() then advances that id for the next service. The CX II host
 * carries the same packets inside frames, which have their own counter and acknowledgements.
 * Failed checks are recorded without stopping the caller, so the helpers carry on with empty
 * values.
 */
#pragma once
// A minimal host for tests of the simulated TI-Nspire: it speaks plain USB
// packets or CX II frames through a pipe (a FakePort, or a real libusb handle
// with the same host_* members) and checks every step.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "../../src/nspire_frame.hpp"
#include "../../src/nspire_packet.hpp"
#include "calcsim/nspire.hpp"
#include "fake_port.hpp"

namespace calcsim::nspire::testing {

using calcsim::testing::FakePort;
using namespace std::chrono_literals;

// A successful quiet() costs this whole wait, and an answer that comes later than this goes
// unnoticed by it.
inline constexpr auto kQuiet = 150ms;  // how long "no answer" is waited for

// High byte first: 0x8001 becomes {0x80, 0x01}.
inline Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// Payload builders in the host's request forms.
inline Bytes padded(std::string_view text) {
    Bytes out(text.begin(), text.end());
    // Text shorter than eight bytes is zero-filled to eight, and one more zero follows in either
    // case: "abc" gives 9 bytes, a ten-letter name 11.
    if (out.size() < 8) out.resize(8, 0);
    out.push_back(0);
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The plain-USB host: addresses 0x6400 / 0x6401, its own sequence numbers.
template <class Pipe>
class BasicPlainHost {
public:
    explicit BasicPlainHost(Pipe& port) : port_(port) {}

    std::uint16_t host_sid() const { return host_sid_; }

    Packet packet(std::uint16_t dst_sid, Bytes payload) {
        const auto seq = seq_;
        // Runs from 1 to 255 and wraps to 1, so 0 is never handed out here; ack() treats 0 as a
        // special case.
        seq_ = seq_ == 255 ? 1 : static_cast<std::uint8_t>(seq_ + 1);
        return Packet{.src_addr = kHostAddress,
                      .src_sid = host_sid_,
                      .dst_addr = kCalculatorAddress,
                      .dst_sid = dst_sid,
                      .ack_byte = 0,
                      .seq = seq,
                      .payload = std::move(payload)};
    }
    void send(const Packet& p) { port_.host_write(encode(p)); }
    // Bypasses encode(), so a test can put arbitrary bytes on the wire, malformed ones included.
    void send_raw(Bytes wire) { port_.host_write(std::move(wire)); }

    std::optional<DecodedPacket> receive(std::chrono::milliseconds timeout = 5s) {
        auto raw = port_.host_read(timeout);
        if (!raw) return std::nullopt;
        return decode(*raw);
    }
    ReceivedPacket expect() {
        auto d = receive();
        if (!d) {
            ADD_FAILURE() << "the calculator sent nothing";
            return {};
        }
        // A damaged packet fails the test but is still returned, so the caller's header checks run
        // on it too.
        EXPECT_TRUE(d->record.intact) << "flaw " << static_cast<int>(d->flaw);
        return d->record;
    }
    // A packet that does arrive is consumed and dropped, so it cannot be read again after a false
    // result.
    bool quiet() { return !port_.host_read(kQuiet).has_value(); }

    // Claim, take the greeting, send the address packet.
    void open() {
        port_.host_claim(0);
        // The greeting must be taken off the pipe here, or the first exchange() would read it as
        // its ACK.
        expect();
        // Built by hand, so seq_ does not move: the first packet() after this also carries 1. The
        // fixed source id keeps the form right even when host_sid_ has already changed.
        send(Packet{.src_addr = kHostAddress,
                    .src_sid = kAddressService,
                    .dst_addr = kCalculatorAddress,
                    .dst_sid = kAddressService,
                    .ack_byte = 0,
                    .seq = 1,
                    .payload = {0x64, 0x01, 0xFF, 0x00}});
        host_sid_ = 0x8000;
    }

    // Goes back to the service id that sent the packet, and the payload repeats the id it was
    // addressed to: a packet for 0x8000 is answered with {0x80, 0x00}.
    void ack(const PacketHeader& h) {
        send(Packet{.src_addr = kHostAddress,
                    .src_sid = static_cast<std::uint16_t>(h.seq == 0 ? kAckSenderSeqZero : kAckSender),
                    .dst_addr = kCalculatorAddress,
                    .dst_sid = h.src_sid,
                    .ack_byte = kAckByte,
                    .seq = h.seq,
                    .payload = be16(h.dst_sid)});
    }

    // One request: its ACK, then `replies` replies, each acknowledged.
    std::vector<Bytes> exchange(std::uint16_t service, Bytes payload, std::size_t replies = 1) {
        const auto sent = packet(service, std::move(payload));
        send(sent);
        // The ACK has to come before the first reply. Passing zero for `replies` suits a request
        // that gets nothing but the ACK.
        const auto a = expect();
        EXPECT_EQ(a.header.ack_byte, kAckByte);
        EXPECT_EQ(a.header.src_sid, kAckSender);
        EXPECT_EQ(a.header.dst_sid, host_sid_);
        EXPECT_EQ(a.header.seq, sent.seq);
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < replies; ++i) {
            const auto r = expect();
            EXPECT_EQ(r.header.src_sid, service);
            EXPECT_EQ(r.header.dst_sid, host_sid_);
            ack(r.header);
            out.push_back(r.payload);
        }
        return out;
    }
    Bytes ask(std::uint16_t service, Bytes payload) {
        auto r = exchange(service, std::move(payload));
        return r.empty() ? Bytes{} : r.front();
    }

    // The service close from 0x40DE; its ACK comes back to our service id.
    void close(std::uint16_t service) {
        auto p = packet(service, be16(host_sid_));
        // packet() filled in the host's id as the source; the close replaces it, so the id being
        // closed travels only in the payload.
        p.src_sid = kCloseSender;
        send(p);
        const auto a = expect();
        EXPECT_EQ(a.header.src_sid, kAckSender);
        EXPECT_EQ(a.header.dst_sid, host_sid_);
        // The next service gets a fresh id, 0x8001 after 0x8000, and later checks compare against
        // it.
        ++host_sid_;
    }

private:
    // Held by reference, so the pipe must outlive the host.
    Pipe& port_;
    std::uint16_t host_sid_ = kAddressService;
    std::uint8_t seq_ = 1;
};
using PlainHost = BasicPlainHost<FakePort>;

// The CX II host: frames from 0xFE, its own frame counter.
template <class Pipe>
class BasicCx2Host {
public:
    explicit BasicCx2Host(Pipe& port) : port_(port) {}

    std::uint16_t host_sid() const { return host_sid_; }
    std::uint16_t next_frame_seq() const { return frame_seq_; }

    // Each call uses up a frame number, even if the bytes are never written; acknowledgements do
    // not draw on this counter.
    Bytes frame(std::uint8_t service, Bytes data, std::uint8_t flags = 0) {
        return encode(Frame{.byte0 = 0,
                            .service = service,
                            .src = kHostNode,
                            .dst = kCalculatorNode,
                            .byte4 = 0,
                            .flags = flags,
                            .seq = frame_seq_++,
                            .data = std::move(data)});
    }
    void write(Bytes wire) { port_.host_write(std::move(wire)); }

    std::optional<ReceivedFrame> receive(std::chrono::milliseconds timeout = 5s) {
        auto raw = port_.host_read(timeout);
        if (!raw) return std::nullopt;
        return decode_frame(*raw);
    }
    ReceivedFrame expect() {
        auto f = receive();
        if (!f) {
            ADD_FAILURE() << "the calculator sent nothing";
            return {};
        }
        EXPECT_TRUE(f->intact);
        return *f;
    }
    // Looks only at the pipe: frames already set aside in early_ do not count.
    bool quiet() { return !port_.host_read(kQuiet).has_value(); }

    void ack(const FrameHeader& h) { write(acknowledgement(h)); }

    // Answers the calculator's opening frames until the connection stands.
    void connect() {
        port_.host_claim(0);
        // Hello, connect and status must arrive in this order, because expect() takes whatever
        // frame is next. Each is acknowledged before the host sends its own frame for that
        // service.
        const auto hello = expect();
        EXPECT_EQ(hello.header.service, kHello);
        ack(hello.header);
        write(frame(kHello, {0x80}));
        write(frame(kHello, {0x80}));
        const auto connect = expect();
        EXPECT_EQ(connect.header.service, kConnect);
        ack(connect.header);
        // The payload is 17 bytes: 0x80, the Unix time in seconds as four bytes, high byte first,
        // then twelve zeros.
        Bytes clock{0x80};
        const auto now = static_cast<std::uint32_t>(std::time(nullptr));
        clock.insert(clock.end(), {static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
                                   static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)});
        clock.resize(17, 0);
        write(frame(kConnect, clock));
        const auto status = expect();
        EXPECT_EQ(status.header.service, kStatus);
        ack(status.header);
        write(frame(kStatus, {0x81, 0x03}));
    }

    // The packet's own sequence stays 0, since send_packet() matches acknowledgements by frame
    // number.
    Packet packet(std::uint16_t dst_sid, Bytes payload) const {
        return Packet{.src_addr = kHostAddress,
                      .src_sid = host_sid_,
                      .dst_addr = kCalculatorAddress,
                      .dst_sid = dst_sid,
                      .ack_byte = 0,
                      .seq = 0,
                      .payload = std::move(payload)};
    }
    // Sends one packet in a service-4 frame; true when its acknowledgement came
    // (frames before it are kept for `read_packet`).
    bool send_packet(const Packet& p) {
        const auto wire = frame(kPackets, encode(p), kWantsAck);
        // Reads the number back from the encoded header, high byte first: 0x01, 0x02 gives 258.
        const auto seq = static_cast<std::uint16_t>(wire[8] << 8 | wire[9]);
        write(wire);
        // The one-second limit restarts with each frame received, so the call gives up only after
        // a full second of silence.
        while (auto f = receive(1s)) {
            if (f->header.service == (kPackets | kAckBit) && f->header.seq == seq) return true;
            // Like the host, acknowledge what comes meanwhile and keep it.
            if (f->intact && (f->header.flags & kWantsAck)) ack(f->header);
            early_.push_back(*f);
        }
        return false;
    }
    // The next service packet from the calculator, its frame acknowledged.
    std::optional<DecodedPacket> read_packet(std::chrono::milliseconds timeout = 5s) {
        if (!early_.empty()) {
            // Kept frames go first, in arrival order. send_packet() has already acknowledged those
            // that needed it, so doing it again here would send a duplicate.
            const auto f = early_.front();
            early_.erase(early_.begin());
            if (f.header.service != kPackets) return std::nullopt;
            return decode(f.data);
        }
        const auto f = receive(timeout);
        // A frame of another service is used up and gives the same empty result as a timeout.
        if (!f || f->header.service != kPackets) return std::nullopt;
        if (f->header.flags & kWantsAck) ack(f->header);
        return decode(f->data);
    }
    Bytes ask(std::uint16_t service, Bytes payload) {
        // The reply may come before or after the frame's acknowledgement; an early one waits in
        // early_ for read_packet().
        EXPECT_TRUE(send_packet(packet(service, std::move(payload))));
        auto r = read_packet();
        if (!r) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        EXPECT_TRUE(r->record.intact);
        EXPECT_EQ(r->record.header.dst_sid, host_sid_);
        return r->record.payload;
    }

    void open() {
        // The address packet travels in a frame, so the connection has to stand first.
        connect();
        auto address = packet(kAddressService, {0x64, 0x01, 0xFF, 0x00});
        address.src_sid = kAddressService;
        EXPECT_TRUE(send_packet(address));
        host_sid_ = 0x8000;
    }
    // Waits only for the frame's acknowledgement; a packet the calculator sends in answer is left
    // for the test to read.
    void close(std::uint16_t service) {
        auto p = packet(service, be16(host_sid_));
        p.src_sid = kCloseSender;
        EXPECT_TRUE(send_packet(p));
        ++host_sid_;
    }

private:
    Pipe& port_;
    std::uint16_t host_sid_ = kAddressService;
    std::uint16_t frame_seq_ = 0;
    // Filled by send_packet() and emptied only by read_packet(); receive() and expect() do not see
    // these frames.
    std::vector<ReceivedFrame> early_;
};
using Cx2Host = BasicCx2Host<FakePort>;

}  // namespace calcsim::nspire::testing
