#pragma once
// Transfer progress from the C core to a callable of the caller.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorpa {

// Takes the bytes left; called on the transferring thread after every chunk.
using ProgressFn = std::function<void(std::uint64_t bytes_left)>;

// The C core's callback; `user` points at a ProgressFn. Nothing it throws
// gets past it.
void progress_callback(std::size_t bytes_left, void* user) noexcept;

}  // namespace vorpa
