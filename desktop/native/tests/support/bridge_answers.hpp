#pragma once
// What the page gets back from the bridge: replies whose answers a test reads.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/reply.hpp"

namespace tessarel::testing {

struct BridgeAnswer {
    bool resolved = false;
    std::string json;  // the JSON text of the result or of the rejection
    std::thread::id thread;
};

// Collects the answers of the replies it makes; shared with the threads that answer.
class BridgeAnswers {
public:
    bridge::Reply reply() {
        return bridge::Reply([state = state_](std::expected<std::string, std::string> answer) {
            std::lock_guard lock(state->mutex);
            state->answers.push_back(
                {answer.has_value(), answer ? *answer : answer.error(), std::this_thread::get_id()});
            state->changed.notify_all();
        });
    }

    // Waits until `count` answers came, then gives them all.
    std::vector<BridgeAnswer> wait_for(std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, timeout, [&] { return state_->answers.size() >= count; });
        return state_->answers;
    }

    std::vector<BridgeAnswer> now() const {
        std::lock_guard lock(state_->mutex);
        return state_->answers;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<BridgeAnswer> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessarel::testing
