// CX II: frames. The calculator opens the conversation (service 1, then 2 once
// the host has answered, then 8), acknowledges every frame that asks, carries
// service packets in service-4 frames that ask for the host's acknowledgement,
// and sends the next such frame only once the one before is acknowledged.

#include <algorithm>
#include <utility>

#include "nspire_frame.hpp"
#include "nspire_link.hpp"

namespace calcsim::nspire {
namespace {

constexpr std::uint8_t kForeignNode = 0x05;
constexpr std::size_t kHelloDataSize = 65;  // a service-1 frame of 77 bytes
constexpr std::uint8_t kAnswerMark = 0x80;  // first data byte of the host's answers

// Each call from the host side returns the bulk transfers to send in answer. Frames that need the
// host's acknowledgement go through queue() into outbox_, and transfers() releases the next one
// when its turn comes. Acknowledgements and fault frames skip the outbox and go out ahead of it.
// Service packets pass through engine_, which decides on the replies while this class handles
// frame numbers, repeats and lost acknowledgements.
class Cx2Link final : public Link {
public:
    explicit Cx2Link(State& state) : state_(state), engine_(state, Transport::Cx2) {}

    std::vector<Bytes> interface_claimed(int number) override {
        if (number != 0 || greeted_) return {};
        // Set before the silence check, so a later claim doesn't greet either until the device is
        // reset.
        greeted_ = true;
        if (engine_.silent_start()) return {};
        Bytes hello{0x00};
        // The hello is a zero byte, then up to 64 characters of the id, then zeros. A 27-character
        // id leaves 37 zeros at the end.
        hello.resize(kHelloDataSize);
        const auto& id = state_.config.info.id;
        std::copy_n(id.begin(), std::min(id.size(), kHelloDataSize - 1), hello.begin() + 1);
        queue(kHello, std::move(hello));
        return transfers({});
    }

    void device_reset() override {
        engine_.reset();
        outbox_.clear();
        // Clearing these lets the next claim start the conversation from service 1 again.
        greeted_ = connect_sent_ = status_sent_ = false;
        last_packet_seq_.reset();
        arrivals_ = lost_acks_ = bad_frames_ = 0;
    }

    std::vector<Bytes> bulk_out(std::span<const std::uint8_t> data) override {
        auto frame = decode_frame(data);
        // Recorded before any check, so damaged and misaddressed frames show up in the log too.
        state_.frames.push_back(frame);
        const auto& h = frame.header;
        if (!frame.intact || h.dst != kCalculatorNode || engine_.silent()) return {};
        std::vector<Bytes> out;
        if (h.service & kAckBit) {
            // An acknowledgement names the acknowledged service with kAckBit added. Without that
            // bit it is the tag that queue() stored, and the outbox gets it together with the
            // sequence number.
            outbox_.acknowledged(h.seq, static_cast<std::uint16_t>(h.service & ~kAckBit));
            return transfers(std::move(out));
        }
        if (h.service == kPackets) return packet_frame(frame);
        if (h.flags & kWantsAck) out.push_back(acknowledgement(h));
        const bool answer = !frame.data.empty() && frame.data[0] == kAnswerMark;
        // The exchange runs only for a real answer and lets each step through once, so a repeated
        // answer from the host doesn't queue the next step again.
        if (h.service == kHello && answer && !std::exchange(connect_sent_, true)) queue(kConnect, {0x00});
        if (h.service == kConnect && answer && !std::exchange(status_sent_, true)) queue(kStatus, {0x01});
        return transfers(std::move(out));
    }

    bool take_restart() override { return engine_.take_restart(); }

private:
    // Handles one service packet from the host. The answer goes out in a fixed order: extra fault
    // packets, the frame acknowledgement, foreign frames, and last the next frame from the outbox.
    std::vector<Bytes> packet_frame(const ReceivedFrame& frame) {
        const auto& h = frame.header;
        const bool wants_ack = h.flags & kWantsAck;
        std::vector<Bytes> out;
        // An empty optional equals no number, so the first packet after a reset is never taken for
        // a repeat.
        if (last_packet_seq_ == h.seq) {
            // The host sent it again: our acknowledgement was lost. Don't act twice.
            if (wants_ack) lose_or_ack(h, out, ++arrivals_);
            return transfers(std::move(out));
        }
        last_packet_seq_ = h.seq;
        arrivals_ = 1;
        // Faults belong to one packet, so the previous packet's settings are dropped before this
        // one can set its own.
        lost_acks_ = bad_frames_ = 0;

        auto outcome = engine_.receive(frame.data);
        // The packet may just have triggered a Silence fault; then not even the frame
        // acknowledgement goes out.
        if (engine_.silent()) return {};
        auto* a = std::get_if<PacketEngine::Answer>(&outcome);
        if (!a) {
            if (wants_ack) out.push_back(acknowledgement(h));
            return transfers(std::move(out));
        }
        // Kept for repeats, which don't reach the engine but may still need this header for bad
        // frames.
        last_request_ = a->request;
        unsigned foreign_frames = 0;
        if (a->fault) {
            if (const auto* extra = std::get_if<ExtraPayloads>(&*a->fault)) {
                // Flag 0 asks for no acknowledgement, so these frames stay out of the outbox and
                // hold nothing up.
                for (const auto& p : extra->payloads) out.push_back(packet_frame_bytes(engine_.to_host(a->request, p), 0));
            } else if (const auto* lose = std::get_if<LoseFrameAcks>(&*a->fault)) {
                lost_acks_ = lose->count;
                bad_frames_ = lose->bad_frames;
            } else if (const auto* foreign = std::get_if<ForeignFrames>(&*a->fault)) {
                foreign_frames = foreign->count;
            }
        }
        for (auto& p : a->ahead) out.push_back(packet_frame_bytes(std::move(p), 0));
        if (wants_ack) lose_or_ack(h, out, arrivals_);
        for (unsigned i = 0; i < foreign_frames; ++i) {
            // The first reply is copied, not moved, because the genuine one is still to be queued
            // below.
            Bytes carried = a->replies.empty() ? engine_.to_host(a->request, {0xFF, 0x00}) : a->replies.front().wire;
            out.push_back(packet_frame_bytes(std::move(carried), kWantsAck, kForeignNode));
        }
        // On this transport the engine fills in ack only to refuse a packet, so what is queued
        // here is a NACK.
        if (a->ack) queue(kPackets, std::move(*a->ack));
        for (auto& r : a->replies) queue(kPackets, std::move(r.wire));
        return transfers(std::move(out));
    }

    void lose_or_ack(const FrameHeader& h, std::vector<Bytes>& out, unsigned arrival) {
        // With a count of 2, arrivals 1 and 2 get no acknowledgement and arrival 3 gets one. The
        // replies were already queued at the first arrival.
        if (arrival > lost_acks_) {
            out.push_back(acknowledgement(h));
            return;
        }
        for (unsigned i = 0; i < bad_frames_; ++i) {
            auto bad = packet_frame_bytes(engine_.to_host(last_request_, {0xFF, 0x00}), 0);
            // Byte 11 is the last of the 12 header bytes. Changing it after encoding makes the
            // frame differ from what encode() produced.
            bad[11] ^= 0x01;
            out.push_back(std::move(bad));
        }
    }

    Bytes packet_frame_bytes(Bytes packet, std::uint8_t flags, std::uint8_t dst = kHostNode) {
        return encode(Frame{.byte0 = 0,
                            .service = kPackets,
                            .src = kCalculatorNode,
                            .dst = dst,
                            .byte4 = 0,
                            .flags = flags,
                            .seq = next_seq_++,
                            .data = std::move(packet)});
    }

    void queue(std::uint8_t service, Bytes data) {
        // Taken once, because the encoded frame and the outbox entry must carry the same number
        // for the acknowledgement to match.
        const auto seq = next_seq_++;
        auto wire = encode(Frame{.byte0 = 0,
                                 .service = service,
                                 .src = kCalculatorNode,
                                 .dst = kHostNode,
                                 .byte4 = 0,
                                 .flags = kWantsAck,
                                 .seq = seq,
                                 .data = std::move(data)});
        outbox_.push(Outgoing{.wire = std::move(wire), .seq = seq, .tag = service});
    }

    // The frames as bulk transfers, the next queued frame last; a frame
    // longer than the split point goes in two.
    std::vector<Bytes> transfers(std::vector<Bytes> frames) {
        if (auto next = outbox_.next()) frames.push_back(std::move(*next));
        const auto split = state_.config.faults.split_frames_at;
        if (!split) return frames;
        std::vector<Bytes> out;
        for (auto& f : frames) {
            // A frame of exactly the split size stays whole. With a split at 20, a 77-byte frame
            // goes as 20 and 57 bytes.
            if (f.size() <= *split) {
                out.push_back(std::move(f));
                continue;
            }
            const auto cut = f.begin() + static_cast<std::ptrdiff_t>(*split);
            out.emplace_back(f.begin(), cut);
            out.emplace_back(cut, f.end());
        }
        return out;
    }

    // Held by reference, so the state must outlive the link.
    State& state_;
    PacketEngine engine_;
    Outbox outbox_;
    std::uint16_t next_seq_ = 0;
    bool greeted_ = false;
    bool connect_sent_ = false;
    bool status_sent_ = false;
    std::optional<std::uint16_t> last_packet_seq_;
    PacketHeader last_request_;
    unsigned arrivals_ = 0;
    unsigned lost_acks_ = 0;
    unsigned bad_frames_ = 0;
};

}  // namespace

std::unique_ptr<Link> make_cx2_link(State& state) { return std::make_unique<Cx2Link>(state); }

}  // namespace calcsim::nspire
