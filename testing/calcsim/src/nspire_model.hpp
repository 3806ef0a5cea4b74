/*
 * Declares the factory that wraps shared state in a device model.
 */
#pragma once

#include <memory>

#include "nspire_state.hpp"

namespace calcsim::nspire {

std::unique_ptr<DeviceModel> make_model(std::shared_ptr<State> state);

}  // namespace calcsim::nspire
