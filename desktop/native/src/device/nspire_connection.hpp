#pragma once
// An open TI-Nspire's connection, shared by its registry entry and the
// requests using it; it closes when the last share goes.

#include <memory>
#include <mutex>
#include <utility>

#include "vorpa/calc_handle.hpp"

namespace tessarel::device {

struct NspireConnection {
    explicit NspireConnection(vorpa::CalcHandle opened) : handle(std::move(opened)) {}

    // One request holds it from start to end.
    std::mutex mutex;
    vorpa::CalcHandle handle;
    // Set under `mutex` by a request that ended abnormally while holding it.
    bool broken = false;
};

using SharedNspire = std::shared_ptr<NspireConnection>;

}  // namespace tessarel::device
