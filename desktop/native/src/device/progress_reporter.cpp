/*
 * Turns the library's stream of countdown calls into occasional page events.
 */
#include "device/progress_reporter.hpp"

namespace tessarel::device {

nlohmann::json serialize_progress(const Progress& progress) {
    return nlohmann::json{{"busNumber", progress.bus_number},
                          {"address", progress.address},
                          {"remaining", progress.remaining},
                          {"total", progress.total}};
}

void ProgressReporter::operator()(std::uint64_t remaining) {
    // Call 1 emits and leaves the count at 1, calls 2 to 6 raise it to 6, call 7 resets it and
    // emits.
    if (calls_ > 5) {
        calls_ = 0;
    } else if (remaining != 0 && calls_ != 0) {
        ++calls_;
        return;
    }
    events::emit_event(*window_, "progress", serialize_progress({id_.bus_number, id_.address, remaining, total_}));
    ++calls_;
}

}  // namespace tessarel::device
