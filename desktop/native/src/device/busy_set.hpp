#pragma once
// The calculators that have a request without a time-out running, with how
// many. A waiter whose time-out passes keeps waiting while its calculator is
// here, so a listing queued behind a long upload is not taken for a dead
// calculator.

#include <cstdint>
#include <map>
#include <mutex>

#include "device/dev_id.hpp"

namespace tessarel::device {

class BusySet {
public:
    void add(DevId id);
    // Drops the key when its count reaches 0; an absent key is left alone.
    void remove(DevId id);
    // The number of running requests without a time-out on the calculator.
    std::uint64_t count(DevId id) const;

private:
    mutable std::mutex mutex_;
    std::map<DevId, std::uint64_t> counts_;  // every present key has a count of 1 or more
};

// The one set, created empty on first use.
BusySet& busy_set();

// One request's share of its calculator's count. An unmarked one (the mark of
// a request with a time-out) releases nothing. Releasing happens once, at the
// latest when the mark goes.
class BusyMark {
public:
    BusyMark() = default;
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    BusyMark(BusyMark&& other) noexcept : id_(other.id_), marked_(other.marked_) { other.marked_ = false; }
    BusyMark& operator=(BusyMark&&) = delete;
    ~BusyMark() { release(); }

    void release();

private:
    friend BusyMark mark_busy(DevId id);
    explicit BusyMark(DevId id) : id_(id), marked_(true) {}

    DevId id_;
    bool marked_ = false;
};

BusyMark mark_busy(DevId id);
bool is_busy(DevId id);
void release_busy(BusyMark mark);

}  // namespace tessarel::device
