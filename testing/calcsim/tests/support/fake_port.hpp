#pragma once
// An in-process DevicePort for unit tests of device models: the test plays the
// host (writes, claims, resets) and reads the IN transfers the model queued,
// each as one unit; a model runs on its own thread with ModelThread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "calcsim/testbed.hpp"

namespace calcsim::testing {

class FakePort final : public DevicePort {
public:
    // The host's side.
    void host_write(Bytes data, std::uint8_t endpoint = 0x01) { post(BulkOut{endpoint, std::move(data)}); }
    void host_claim(int number = 0) { post(InterfaceClaimed{number}); }
    void host_reset() {
        std::lock_guard lock(mutex_);
        in_.clear();  // a real device forgets what it had queued
        events_.emplace_back(DeviceReset{});
        changed_.notify_all();
    }
    // The next IN transfer the model queued; none when `timeout` passes first.
    std::optional<Bytes> host_read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !in_.empty(); })) return std::nullopt;
        auto data = std::move(in_.front().second);
        in_.pop_front();
        return data;
    }
    bool wait_unplugged(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return unplugged_; });
    }

    // The device's side.
    std::optional<HostEvent> next_event(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return unplugged_ || !events_.empty(); });
        if (!events_.empty()) {
            auto e = std::move(events_.front());
            events_.pop_front();
            return e;
        }
        if (unplugged_) return HostEvent{Unplugged{}};
        return std::nullopt;
    }
    void send_in(std::uint8_t endpoint, Bytes data) override {
        std::lock_guard lock(mutex_);
        if (unplugged_) return;
        in_.emplace_back(endpoint, std::move(data));
        changed_.notify_all();
    }
    void stall(std::uint8_t) override {}  // the models tested here never stall
    void unplug() override {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
        changed_.notify_all();
    }
    bool plugged() const override {
        std::lock_guard lock(mutex_);
        return !unplugged_;
    }

private:
    void post(HostEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<HostEvent> events_;
    std::deque<std::pair<std::uint8_t, Bytes>> in_;
    bool unplugged_ = false;
};

// Runs a model on its own thread against a port; unplugs and joins at the end.
class ModelThread {
public:
    ModelThread(DeviceModel& model, FakePort& port) : port_(port), thread_([&model, &port] { model.run(port); }) {}
    ~ModelThread() {
        port_.unplug();
        thread_.join();
    }
    ModelThread(const ModelThread&) = delete;
    ModelThread& operator=(const ModelThread&) = delete;

private:
    FakePort& port_;
    std::thread thread_;
};

}  // namespace calcsim::testing
