// The device commands invoked as the page invokes them, against simulated calculators.

#include <gtest/gtest.h>

#include <calcsim/nspire.hpp>
#include <calcsim/testbed.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bridge/dispatcher.hpp"
#include "support/recording_window.hpp"

namespace {

using namespace tessarel::bridge;
using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
    bool resolved = false;
    std::string json;
};

// Invokes `name` and waits for the answer.
Answer invoke(const std::string& name, json args, tessarel::events::WindowHandle window,
              std::chrono::seconds timeout = 60s) {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Answer> answer;
    };
    auto state = std::make_shared<State>();
    invoke_handler(Invocation{name, std::move(args), std::move(window),
                              Reply([state](std::expected<std::string, std::string> answer) {
                                  std::lock_guard lock(state->mutex);
                                  state->answer = Answer{answer.has_value(), answer ? *answer : answer.error()};
                                  state->changed.notify_all();
                              })});
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_for(lock, timeout, [&] { return state->answer.has_value(); }))
        return {false, "(no answer)"};
    return *state->answer;
}

class DeviceCommands : public ::testing::Test {
protected:
    // Plugs a simulated calculator at bus 1, address `address`.
    calcsim::nspire::Calculator plug(calcsim::nspire::Config config, std::uint8_t address) {
        config.usb.bus = 1;
        config.usb.address = address;
        auto device = calcsim::nspire::make_device(std::move(config));
        testbed_.plug(device.usb, std::move(device.model));
        return device.calculator;
    }

    calcsim::Testbed testbed_;  // before anything opens libusb
    std::shared_ptr<tessarel::testing::RecordingWindow> window_ =
        std::make_shared<tessarel::testing::RecordingWindow>();
};

TEST_F(DeviceCommands, EnumerateAnswersTheCalculatorsItAdded) {
    plug(calcsim::nspire::cx2_config(), 3);
    auto first = invoke("enumerate", json::object(), window_);
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(first.json,
              R"([{"address":3,"busNumber":1,"isCxIi":true,"isTi89":false,"name":"TI-Nspire CX II","needsDrivers":false}])");
    // Only what this call added.
    plug(calcsim::nspire::cx_config(), 2);
    auto second = invoke("enumerate", json::object(), window_);
    EXPECT_TRUE(second.resolved);
    EXPECT_EQ(second.json,
              R"([{"address":2,"busNumber":1,"isCxIi":false,"isTi89":false,"name":"TI-Nspire CX","needsDrivers":false}])");
}

}  // namespace
