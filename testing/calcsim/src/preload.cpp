/*
 * Restarts the running program with libumockdev-preload in LD_PRELOAD, because the dynamic loader
 * reads that variable only when a process starts. An empty result means the library is already
 * listed and the caller can go on; any text is the reason the restart failed. A restart that
 * succeeds does not return.
 */
#include "calcsim/preload.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace calcsim {
namespace {

constexpr std::string_view kUmockdevPreload = "libumockdev-preload.so.0";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string run_under_preload(char** argv, const std::string& interposer) {
    const std::string preload = environment("LD_PRELOAD");
    if (preload.find(kUmockdevPreload) != std::string::npos) return {};

    // The interposer comes first, so its symbols are found before umockdev's.
    std::string wanted = interposer.empty() ? std::string(kUmockdevPreload)
                                            : interposer + " " + std::string(kUmockdevPreload);
    if (!preload.empty()) wanted += " " + preload;
    // AddressSanitizer builds object to anything loaded ahead of the sanitizer.
    std::string asan = environment("ASAN_OPTIONS");
    asan = asan.empty() ? "verify_asan_link_order=0" : "verify_asan_link_order=0:" + asan;
    if (setenv("LD_PRELOAD", wanted.c_str(), 1) != 0 || setenv("ASAN_OPTIONS", asan.c_str(), 1) != 0) {
        return std::strerror(errno);
    }
    execv("/proc/self/exe", argv);
    return std::strerror(errno);
}

}  // namespace calcsim
