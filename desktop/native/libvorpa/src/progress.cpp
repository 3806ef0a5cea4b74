#include "vorpa/progress.hpp"

namespace vorpa {

void progress_callback(std::size_t bytes_left, void* user) noexcept {
    try {
        const auto& progress = *static_cast<const ProgressFn*>(user);
        if (progress) progress(bytes_left);
    } catch (...) {
        // The C core cannot carry a failure; the transfer goes on.
    }
}

}  // namespace vorpa
