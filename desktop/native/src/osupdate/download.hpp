#pragma once
// Streams an OS image from an HTTPS address into a file, reporting progress to
// the window that asked for it.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "events/window.hpp"
#include "platform/private_files.hpp"

namespace tessarel::osupdate {

struct DownloadSource {
    std::string address;
    // Certificates to trust instead of the system's (PEM file); empty: the system's.
    std::string ca_file;
};

// The `osDownload` payload.
struct DownloadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 when the server announced no size
};

void to_json(nlohmann::json& json, const DownloadProgress& progress);

// Opens the file the body goes into. Called only once the answer passed its
// checks, so a refused download creates nothing.
using OpenDestination = std::function<std::expected<platform::OutputFile, std::string>()>;

// Removing a partial file after a failure is the caller's work.
std::expected<void, std::string> download_os_file(const DownloadSource& source, const OpenDestination& open_destination,
                                                  events::Window& window);

}  // namespace tessarel::osupdate
