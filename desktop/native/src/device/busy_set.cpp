/*
 * Counts busy marks per device in one process-wide set guarded by a mutex. A device is busy while
 * its count is above zero, so overlapping marks can coexist.
 */
#include "device/busy_set.hpp"

#include <utility>

namespace tessarel::device {

void BusySet::add(DevId id) {
    std::lock_guard lock(mutex_);
    ++counts_[id];
}

void BusySet::remove(DevId id) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(id);
    if (found == counts_.end()) return;
    // Erasing at zero keeps idle devices out of the map.
    if (--found->second == 0) counts_.erase(found);
}

std::uint64_t BusySet::count(DevId id) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(id);
    return found == counts_.end() ? 0 : found->second;
}

BusySet& busy_set() {
    static BusySet set;
    return set;
}

void BusyMark::release() {
    // Clearing the flag first makes a repeated release harmless.
    if (std::exchange(marked_, false)) busy_set().remove(id_);
}

BusyMark mark_busy(DevId id) {
    busy_set().add(id);
    return BusyMark(id);
}

bool is_busy(DevId id) { return busy_set().count(id) != 0; }

void release_busy(BusyMark mark) { mark.release(); }

}  // namespace tessarel::device
