#pragma once
// A window for tests: records every event and can be told to refuse them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events/window.hpp"

namespace tessarel::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class RecordingWindow : public events::Window {
public:
    std::expected<void, std::string> emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        if (!refusal_.empty()) return std::unexpected(refusal_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
        return {};
    }

    // Every later emit fails with this text (empty: deliver again).
    void refuse_with(std::string text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<RecordedEvent> events_named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> found;
        for (const auto& e : events_)
            if (e.name == name) found.push_back(e);
        return found;
    }

    // Waits until at least `count` events named `name` arrived; false on time-out.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::string refusal_;
};

}  // namespace tessarel::testing
