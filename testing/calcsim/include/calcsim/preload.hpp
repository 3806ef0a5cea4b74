#pragma once
// For programs that host simulated devices (the runner, the benchmark): the
// umockdev preload must be in place when the process starts, so such a program
// starts itself again under it.

#include <string>

namespace calcsim {

// Returns at once when the umockdev preload is loaded. Otherwise re-executes
// this program with the same arguments and LD_PRELOAD set to `interposer`
// (when not empty, the open() interposer that `open_access_denied` needs) and
// the umockdev preload; it returns only when that fails, with the reason.
std::string run_under_preload(char** argv, const std::string& interposer);

}  // namespace calcsim
