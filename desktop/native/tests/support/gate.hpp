#pragma once
// A gate the test opens: work waiting on it holds its thread until then (or
// until a generous limit, so that a failing test still ends).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessarel::testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // False when the limit passed with the gate still shut.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace tessarel::testing
