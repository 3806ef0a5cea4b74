/*
 * Decides how the calculator reacts to each packet from the host, whichever transport carries it.
 * receive() decodes and records the packet, refuses what is damaged or misaddressed, recognises
 * the host's own acknowledgements, then counts the packet and looks for a fault planned at that
 * position. What remains goes to the address exchange, a service close or a service, and comes
 * back as an Answer for the transport to send. The counters, the sequence number and the
 * calculator's address last until reset().
 */
#include "nspire_engine.hpp"

#include <utility>

#include "nspire_fields.hpp"

namespace calcsim::nspire {
namespace {

bool is_ack_sender(std::uint16_t sid) { return sid == kAckSender || sid == kAckSenderSeqZero || sid == kNackSender; }

}  // namespace

PacketEngine::PacketEngine(State& state, Transport transport)
    : state_(state), transport_(transport), services_(state, transport) {}

void PacketEngine::reset() {
    services_.reset();
    own_address_ = kCalculatorAddress;
    seq_ = 1;
    // Fault positions count from here again after a reset.
    packets_ = 0;
    per_service_.clear();
    restart_ = false;
}

bool PacketEngine::take_restart() { return std::exchange(restart_, false); }

std::uint8_t PacketEngine::next_seq() {
    if (transport_ == Transport::Cx2) return 0;  // CX II packets carry 0
    const auto s = seq_;
    // After 255 comes 1, so a packet numbered here never carries 0 on plain USB.
    seq_ = seq_ == 255 ? 1 : static_cast<std::uint8_t>(seq_ + 1);
    return s;
}

const Fault* PacketEngine::fault_at_start() const {
    // Position 0 stands for the start of the connection, before any packet from the host.
    for (const auto& f : state_.config.faults.on_packet)
        if (f.packet == 0) return &f;
    return nullptr;
}

const Fault* PacketEngine::fault_for(std::uint16_t service) const {
    for (const auto& f : state_.config.faults.on_packet) {
        // A fault with a service counts only that service's packets; one without counts them all.
        // Position 2 for a service thus hits its second packet, whatever came between. at() finds
        // its entry because receive() counts the packet before asking.
        const auto count = f.service ? (*f.service == service ? per_service_.at(service) : 0) : packets_;
        // The test for 0 keeps start faults from matching when the count for another service is 0.
        // The first match wins.
        if (f.packet != 0 && f.packet == count) return &f;
    }
    return nullptr;
}

bool PacketEngine::silent_start() const {
    const auto* f = fault_at_start();
    return f && std::holds_alternative<Silence>(f->action);
}

std::optional<Bytes> PacketEngine::greeting() {
    if (silent_start()) {
        silent_ = true;
        return std::nullopt;
    }
    // Our side of the address exchange: the host's address, then FF 00.
    auto wire = encode(Packet{.src_addr = own_address_,
                              .src_sid = kAddressService,
                              .dst_addr = kHostAddress,
                              .dst_sid = kAddressService,
                              .ack_byte = 0,
                              .seq = next_seq(),
                              .payload = {0x64, 0x00, 0xFF, 0x00}});
    // The sums are spoiled in the encoded bytes. The fault's target isn't consulted, since there
    // is just this one packet.
    if (const auto* f = fault_at_start()) {
        if (const auto* c = std::get_if<CorruptAnswer>(&f->action)) {
            if (c->field == CorruptAnswer::Field::HeaderSum)
                spoil_header_sum(wire);
            else
                spoil_data_sum(wire);
        }
    }
    return wire;
}

Bytes PacketEngine::ack_of(const PacketHeader& h, std::uint16_t to_sid, bool nack) const {
    Bytes data;
    // The payload names the service the packet was sent to, and the sequence number is the host's
    // own, so the host can tell which packet is meant.
    FieldWriter(data).u16(h.dst_sid);
    const std::uint16_t from = nack ? kNackSender : h.seq == 0 ? kAckSenderSeqZero : kAckSender;
    return encode(Packet{.src_addr = own_address_,
                         .src_sid = from,
                         .dst_addr = h.src_addr,
                         .dst_sid = to_sid,
                         .ack_byte = kAckByte,
                         .seq = h.seq,
                         .payload = std::move(data)});
}

Bytes PacketEngine::to_host(const PacketHeader& request, Bytes payload) {
    // Source and destination swap places relative to the request. On plain USB each call uses up a
    // sequence number, so packets must be built in the order they are to be numbered.
    return encode(Packet{.src_addr = own_address_,
                         .src_sid = request.dst_sid,
                         .dst_addr = request.src_addr,
                         .dst_sid = request.src_sid,
                         .ack_byte = 0,
                         .seq = next_seq(),
                         .payload = std::move(payload)});
}

PacketEngine::Answer PacketEngine::refuse(const PacketHeader& h) {
    return Answer{.request = h, .ahead = {}, .ack = ack_of(h, h.src_sid, true), .replies = {}, .fault = {}};
}

PacketEngine::Outcome PacketEngine::receive(std::span<const std::uint8_t> raw) {
    auto decoded = decode(raw);
    // Header and payload are taken out before the record moves into the log. Logging comes first,
    // so packets that are then ignored or refused are recorded as well.
    const auto h = decoded.record.header;
    const auto payload = decoded.record.payload;
    state_.packets.push_back(std::move(decoded.record));
    if (silent_) return {};
    // Without a header there is nobody to refuse.
    if (decoded.flaw == PacketFlaw::Short || decoded.flaw == PacketFlaw::Magic) return {};
    const bool big_on_plain = decoded.big && transport_ == Transport::Plain;
    // Refused packets and the host's acknowledgements return before the counters below, so they
    // don't shift fault positions.
    if (decoded.flaw != PacketFlaw::None || big_on_plain || h.src_addr != kHostAddress || h.dst_addr != own_address_)
        return refuse(h);
    if (h.ack_byte == kAckByte && is_ack_sender(h.src_sid))
        return HostAck{.seq = h.seq, .acked_sid = h.dst_sid, .refused = h.src_sid == kNackSender};

    ++packets_;
    ++per_service_[h.dst_sid];
    const Fault* fault = fault_for(h.dst_sid);
    if (fault && std::holds_alternative<Silence>(fault->action)) {
        silent_ = true;
        return {};
    }
    if (fault && std::holds_alternative<Nack>(fault->action)) return refuse(h);

    Answer a{.request = h, .ahead = {}, .ack = {}, .replies = {}, .fault = {}};
    const bool plain = transport_ == Transport::Plain;
    if (h.dst_sid == kAddressService) {
        // The host tells us our address; it awaits no acknowledgement.
        FieldReader r(payload);
        // From the next packet on, the host must use the new address or be refused. A payload too
        // short for an address leaves the old one in place.
        if (const auto address = r.u16()) own_address_ = *address;
    } else if (h.src_sid == kCloseSender) {
        // The close comes from 0x40DE but its ACK goes to the service it closes.
        FieldReader r(payload);
        const auto host_sid = r.u16().value_or(h.src_sid);
        if (plain) a.ack = ack_of(h, host_sid, false);
        // close() stands first so that it runs whether or not a restart is configured.
        if (services_.close(h.dst_sid) && state_.config.restart_after_install) restart_ = true;
    } else if (Services::known(h.dst_sid)) {
        if (plain) a.ack = ack_of(h, h.src_sid, false);
        for (auto& reply : services_.answer(h.dst_sid, payload)) {
            auto wire = to_host(h, std::move(reply));
            // to_host() picks the number itself, so it is read back from the encoded packet, and
            // before the bytes are moved away.
            const auto seq = wire[14];
            a.replies.push_back(Outgoing{.wire = std::move(wire), .seq = seq, .tag = h.dst_sid});
        }
    } else {
        a = refuse(h);
    }

    if (!fault) return a;
    if (const auto* c = std::get_if<CorruptAnswer>(&fault->action)) {
        // If the answer has no such packet the target is null and the fault changes nothing, as
        // with an ACK target for an accepted packet on CX II.
        Bytes* target = c->target == CorruptAnswer::Target::Ack ? (a.ack ? &*a.ack : nullptr)
                                                                : (a.replies.empty() ? nullptr : &a.replies.front().wire);
        if (target && c->field == CorruptAnswer::Field::HeaderSum) spoil_header_sum(*target);
        if (target && c->field == CorruptAnswer::Field::DataSum) spoil_data_sum(*target);
    } else if (const auto* f = std::get_if<ForeignPacket>(&fault->action)) {
        PacketHeader foreign = h;
        // to_host() sends to the request's source service, so changing the source here redirects
        // the packet.
        foreign.src_sid = f->dst_sid;
        a.ahead.push_back(to_host(foreign, {0xFF, 0x00}));
    } else {
        // The engine can't apply faults that concern frames; Cx2Link picks them up from the
        // answer.
        a.fault = fault->action;
    }
    return a;
}

}  // namespace calcsim::nspire
