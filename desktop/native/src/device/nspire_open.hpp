#pragma once
// Opening and closing a TI-Nspire's connection in its registry entry.

#include <expected>
#include <string>

#include "device/dev_id.hpp"
#include "device/request_runner.hpp"
#include "vorpa/info.hpp"

namespace tessarel::device {

// Opens the USB device, starts the connection and reads the calculator's
// information, then stores both in the entry. Takes no lock while talking to
// the calculator.
RequestResult<vorpa::Info> open_device(DevId id);

// `open_device` as a request body: it adds the request line and the answer.
RequestBody<vorpa::Info> open_device_worker();

// Sets the entry to NotOpen, whatever it held; a request still using the
// connection finishes, and the connection closes after it. "Device lost" for
// a calculator not in the registry. Runs on the caller's thread.
std::expected<void, std::string> close_device(DevId id);

}  // namespace tessarel::device
