#pragma once
// The packet side of the calculator, shared by both transports: checks each
// packet from the host, records it, applies the packet faults, acknowledges
// or refuses it and hands it to its service. The caller holds the state's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "calcsim/nspire.hpp"
#include "nspire_packet.hpp"
#include "nspire_services.hpp"
#include "nspire_state.hpp"

namespace calcsim::nspire {

// A packet of ours waiting for the host's acknowledgement before the next goes.
struct Outgoing {
    Bytes wire;
    std::uint16_t seq = 0;
    std::uint16_t tag = 0;  // what else the acknowledgement must match
};

class PacketEngine {
public:
    PacketEngine(State& state, Transport transport);

    // The host acknowledged (or refused) one of our packets.
    struct HostAck {
        std::uint8_t seq = 0;
        std::uint16_t acked_sid = 0;  // the sender service it was addressed to
        bool refused = false;
    };
    struct Answer {
        PacketHeader request;
        std::vector<Bytes> ahead;       // fault packets for other service ids, before the answer
        std::optional<Bytes> ack;       // the ACK (plain USB only) or the NACK
        std::vector<Outgoing> replies;  // each to wait for the host's ACK (plain USB)
        std::optional<FaultAction> fault;  // left for the transport to apply
    };
    using Outcome = std::variant<std::monostate, HostAck, Answer>;

    Outcome receive(std::span<const std::uint8_t> raw);
    // The packet a plain calculator sends when the host is ready; none when silent.
    std::optional<Bytes> greeting();
    // True when the connection start is to stay silent.
    bool silent_start() const;
    bool silent() const { return silent_; }
    // A packet from the service the host spoke to, addressed to the host's service.
    Bytes to_host(const PacketHeader& request, Bytes payload);
    // True once, when a successful install has been closed and the calculator restarts.
    bool take_restart();
    void reset();

private:
    const Fault* fault_at_start() const;
    const Fault* fault_for(std::uint16_t service) const;
    Answer refuse(const PacketHeader& h);
    Bytes ack_of(const PacketHeader& h, std::uint16_t to_sid, bool nack) const;
    std::uint8_t next_seq();

    State& state_;
    Transport transport_;
    Services services_;
    std::uint16_t own_address_ = kCalculatorAddress;
    std::uint8_t seq_ = 1;
    std::size_t packets_ = 0;
    std::map<std::uint16_t, std::size_t> per_service_;
    bool silent_ = false;
    bool restart_ = false;
};

}  // namespace calcsim::nspire
