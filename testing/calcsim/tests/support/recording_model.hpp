#pragma once
// A device model for tests: it hands every host event to a reaction (which may
// answer through the port), then records it, so a test that waits for the nth
// record knows the model has acted on the nth event.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "calcsim/testbed.hpp"

namespace calcsim::testing {

class EventRecord {
public:
    void add(const HostEvent& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    // The events so far, once there are at least `count` (or when `limit` passes).
    std::vector<HostEvent> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HostEvent> events_;
};

class RecordingModel final : public DeviceModel {
public:
    using Reaction = std::function<void(DevicePort&, const HostEvent&)>;
    RecordingModel(std::shared_ptr<EventRecord> record, Reaction react)
        : record_(std::move(record)), react_(std::move(react)) {}

    void run(DevicePort& port) override {
        for (;;) {
            const auto event = port.next_event(std::chrono::seconds(10));
            if (!event) continue;
            if (react_) react_(port, *event);
            record_->add(*event);
            if (std::holds_alternative<Unplugged>(*event)) return;
        }
    }

private:
    std::shared_ptr<EventRecord> record_;
    Reaction react_;
};

}  // namespace calcsim::testing
