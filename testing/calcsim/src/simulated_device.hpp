#pragma once
// One simulated device: the usbfs side that umockdev's ioctl handler drives
// (URBs in, URBs reaped) and the device side that its model drives (events
// out, IN data and stalls in). Everything here is guarded by one mutex, held
// only briefly, so the ioctl handler never blocks.

#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "calcsim/testbed.hpp"
#include "gobject_ptr.hpp"
#include "in_transfers.hpp"

struct usbdevfs_urb;

namespace calcsim {

class SimulatedDevice final : public PluggedDevice, public DevicePort {
public:
    // `set_attribute` rewrites one of the device's sysfs attributes while it is
    // plugged; `leave_bus` sends the remove uevent and takes the device out of
    // sysfs. Neither is called with the device's lock held.
    using SetAttribute = std::function<void(const char* name, const char* value)>;
    using LeaveBus = std::function<void()>;
    SimulatedDevice(DeviceConfig config, SetAttribute set_attribute, LeaveBus leave_bus);

    const DeviceConfig& config() const override { return config_; }
    void unplug() override;
    bool plugged() const override;
    std::vector<BulkOut> bulk_out_log() const override;

    std::optional<HostEvent> next_event(std::chrono::milliseconds timeout) override;
    void send_in(std::uint8_t endpoint, Bytes data) override;
    void stall(std::uint8_t endpoint) override;

    // On umockdev's worker thread.
    void handle_ioctl(UMockdevIoctlClient* client);

private:
    // Held so that a closed client's address is not reused while it is still named here.
    using ClientRef = GObjectPtr<UMockdevIoctlClient>;
    struct Urb {
        ClientRef client;
        GObjectPtr<UMockdevIoctlData> data;    // the struct usbdevfs_urb
        GObjectPtr<UMockdevIoctlData> buffer;  // its buffer; none when empty
        usbdevfs_urb& fields() const;
        std::span<std::uint8_t> bytes() const;
    };
    struct ControlAnswer {
        bool stall;
        Bytes data;
    };

    // Each answers the ioctl's result and errno.
    std::pair<long, int> submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    std::pair<long, int> reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    std::pair<long, int> discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    std::pair<long, int> claim(UMockdevIoctlClient* client, unsigned interface);
    std::pair<long, int> release(UMockdevIoctlClient* client, unsigned interface);
    std::pair<long, int> reset();

    ControlAnswer answer_control(std::span<const std::uint8_t> setup);
    const EndpointConfig* endpoint(std::uint8_t address) const;
    void finish(Urb urb, int status, std::size_t length);
    void answer_waiting_reads();
    void fail_waiting(int status, const std::function<bool(const Urb&)>& which);
    void forget_clients(const std::function<bool(UMockdevIoctlClient*)>& which);
    template <typename Event>
    void push_event(Event event) {
        events_.emplace_back(std::in_place_type<Event>, std::move(event));
        event_ready_.notify_all();
    }

    const DeviceConfig config_;
    const SetAttribute set_attribute_;
    const LeaveBus leave_bus_;

    mutable std::mutex mutex_;
    std::condition_variable event_ready_;
    bool plugged_ = true;
    std::deque<HostEvent> events_;
    std::vector<BulkOut> bulk_out_log_;
    std::map<std::uint8_t, InTransfers> in_transfers_;
    std::set<std::uint8_t> halted_;
    struct Claims {
        ClientRef client;
        std::set<unsigned> interfaces;
    };
    std::map<UMockdevIoctlClient*, Claims> claims_;
    std::deque<Urb> waiting_;    // IN URBs the device has not answered yet, oldest first
    std::deque<Urb> completed_;  // URBs ready to reap, in completion order
};

}  // namespace calcsim
