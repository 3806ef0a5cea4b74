/*
 * Turns a calculator's key into a JSON object of two numbers.
 */
#include "device/dev_id.hpp"

namespace tessarel::device {

void to_json(nlohmann::json& json, DevId id) {
    json = nlohmann::json{{"busNumber", id.bus_number}, {"address", id.address}};
}

}  // namespace tessarel::device
