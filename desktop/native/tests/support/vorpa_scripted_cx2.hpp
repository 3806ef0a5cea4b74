/*
 * Puts a fake device on a simulated USB bus and drives libvorpa's CX II code against it without
 * any opening handshake. ScriptedCx2 plugs in a ScriptedModel and fills a vorpa_handle by hand;
 * each bulk write of the host then travels from the model's event loop to Script::on_write and on
 * to the test's reaction. Answers go back through Script::push, from the reaction or from the test
 * itself. The free functions build the frames to push, good and damaged ones.
 */
#pragma once
// A scripted TI-Nspire CX II for the libvorpa tests: the test decides, frame by
// frame, what the calculator sends, and sees exactly what the host wrote.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../libvorpa/src/vorpa_internal.h"
#include "calcsim/testbed.hpp"
#include "vorpa/vorpa.h"
#include "vorpa_usb.hpp"

namespace tessarel::testing::cx2 {

using calcsim::Bytes;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kHost = 0xFE;
inline constexpr std::uint8_t kCalculator = 0x01;

// A frame from the calculator, sealed.
inline Bytes frame(std::uint8_t service, Bytes data = {}, std::uint8_t flags = 0x01, std::uint8_t dst = kHost,
            std::uint16_t seq = 0x0102) {
    // The header takes 12 bytes and the length field counts it too: three data bytes make a frame
    // of length 15. Sealing comes last because it has to cover the finished header and data.
    Bytes bytes(12 + data.size(), 0);
    bytes[1] = service;
    bytes[2] = kCalculator;
    bytes[3] = dst;
    bytes[5] = flags;
    for (std::size_t i = 0; i < data.size(); ++i) bytes[12 + i] = data[i];
    vorpa_put16(bytes.data() + 6, static_cast<std::uint16_t>(bytes.size()));
    vorpa_put16(bytes.data() + 8, seq);
    vorpa_cx2_seal(bytes.data());
    return bytes;
}

// The length is that of the whole frame and must be at least 12, as the subtraction is unsigned.
// At exactly 12 there is no data and `first` is ignored; 13 gives one data byte.
inline Bytes with_length(std::uint8_t service, std::size_t length, std::uint8_t first = 0, std::uint8_t flags = 0) {
    Bytes data(length - 12, 0);
    if (!data.empty()) data[0] = first;
    return frame(service, data, flags);
}

// Correctly sealed, but addressed to 0x05 instead of the host.
inline Bytes foreign_frame() { return frame(4, {1, 2, 3}, 0x01, 0x05); }

// The data changes from 9 to 10 after sealing, so the seal no longer fits the contents.
inline Bytes bad_frame() {
    Bytes bytes = frame(4, {9, 9, 9});
    ++bytes[12];
    return bytes;
}

// A bare header of 12 bytes that carries the sequence number it acknowledges, usually taken from a
// sent frame with seq_of.
inline Bytes ack_for(std::uint16_t seq, std::uint8_t dst = kHost) {
    Bytes bytes{0, 0x84, kCalculator, dst, 0, 0, 0, 12, 0, 0, 0, 0};
    vorpa_put16(bytes.data() + 8, seq);
    vorpa_cx2_seal(bytes.data());
    return bytes;
}

inline std::uint16_t seq_of(const Bytes& bytes) { return vorpa_get16(bytes.data() + 8); }

// The calculator's side: what it does when the host writes, and a way to
// push transfers to the host at any time.
class Script {
public:
    using Reaction = std::function<void(Script&, const Bytes& sent, int count)>;

    void set_reaction(Reaction reaction) {
        std::lock_guard lock(mutex_);
        reaction_ = std::move(reaction);
    }
    void attach(calcsim::DevicePort* port) {
        std::lock_guard lock(mutex_);
        port_ = port;
        changed_.notify_all();
    }
    // Blocks without a limit until the model has attached its port.
    void push(Bytes transfer) { wait_port()->send_in(0x81, std::move(transfer)); }
    void on_write(const Bytes& sent) {
        Reaction reaction;
        int count;
        {
            // The reaction is copied and then called without the lock, because it may call push or
            // set_reaction, which take the same mutex. The first write has count 1.
            std::lock_guard lock(mutex_);
            reaction = reaction_;
            count = ++writes_;
        }
        if (reaction) reaction(*this, sent, count);
    }

private:
    calcsim::DevicePort* wait_port() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return port_ != nullptr; });
        return port_;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    calcsim::DevicePort* port_ = nullptr;
    Reaction reaction_;
    int writes_ = 0;
};

class ScriptedModel final : public calcsim::DeviceModel {
public:
    explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    void run(calcsim::DevicePort& port) override {
        script_->attach(&port);
        // Reactions run inside this loop, so a reaction that blocks holds back later events, the
        // unplug among them. A second without an event changes nothing.
        for (;;) {
            const auto event = port.next_event(1s);
            if (!event) continue;
            if (std::holds_alternative<calcsim::Unplugged>(*event)) return;
            if (const auto* out = std::get_if<calcsim::BulkOut>(&*event)) script_->on_write(out->data);
        }
    }

private:
    std::shared_ptr<Script> script_;
};

// A connected CX II handle on the scripted device, built by hand.
class ScriptedCx2 {
public:
    // Declared first and so destroyed last: the USB handle below closes while the testbed still
    // exists.
    calcsim::Testbed testbed;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    calcsim::PluggedDevice* device = nullptr;
    tessarel::usb::DeviceHandle usb;
    vorpa_handle h{};

    // False when the device could not be opened.
    bool open() {
        calcsim::DeviceConfig config;
        config.product_id = 0xE022;
        device = &testbed.plug(config, std::make_unique<ScriptedModel>(script));
        auto opened = open_usb_device(config.bus, config.address);
        if (!opened) return false;
        usb = std::move(*opened);
        if (!usb.claim_interface(0)) return false;
        // The C handle borrows the USB handle, which `usb` goes on owning. The connection counts
        // as made, so the first frame the script sees is one the test caused.
        h.usb_handle = usb.get();
        h.ep_in = 0x81;
        h.ep_out = 0x01;
        h.host_addr = 0x6400;
        h.dev_addr = 0x6401;
        h.host_sid = 0x8000;
        h.dev_sid = 0x4060;
        h.is_cx2 = 1;
        h.cx2_connected = 1;
        return true;
    }
    ~ScriptedCx2() { vorpa_cx2_queue_clear(&h); }

    std::vector<Bytes> sent() const {
        std::vector<Bytes> frames;
        for (const auto& out : device->bulk_out_log()) frames.push_back(out.data);
        return frames;
    }

    // Reads whatever the device still has queued, so a case starts clean.
    void drain() {
        std::uint8_t rest[2048];
        int got = 0;
        while (libusb_bulk_transfer(usb.get(), 0x81, rest, sizeof rest, &got, 50) == 0) {
        }
    }
};

}  // namespace tessarel::testing::cx2
