#pragma once
// What the model's thread and the tests share, behind one lock.

#include <mutex>
#include <optional>
#include <vector>

#include "calcsim/nspire.hpp"
#include "nspire_fs.hpp"

namespace calcsim::nspire {

struct State {
    explicit State(Config c) : config(std::move(c)) {}

    mutable std::mutex mutex;
    Config config;
    FileSystem files;
    std::vector<ReceivedPacket> packets;
    std::vector<ReceivedFrame> frames;
    std::optional<Bytes> installed_os;
};

}  // namespace calcsim::nspire
