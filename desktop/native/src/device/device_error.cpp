/*
 * Copies a failed calculator's key and message into the JSON object for the page.
 */
#include "device/device_error.hpp"

namespace tessarel::device {

nlohmann::json serialize_device_error(const DeviceError& error) {
    return nlohmann::json{{"busNumber", error.bus_number}, {"address", error.address}, {"message", error.message}};
}

}  // namespace tessarel::device
