#pragma once
// The calculator's services: device information, files and OS install. Each
// request payload gets its reply payloads; a transfer keeps its session
// until the host closes the service. The caller holds the state's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calcsim/nspire.hpp"
#include "nspire_fs.hpp"
#include "nspire_state.hpp"

namespace calcsim::nspire {

class Services {
public:
    Services(State& state, Transport transport) : state_(state), transport_(transport) {}

    static bool known(std::uint16_t service);

    std::vector<Bytes> answer(std::uint16_t service, std::span<const std::uint8_t> request);
    // The host closed the service; true when that ends a successful install.
    bool close(std::uint16_t service);
    void reset();

private:
    struct Listing {
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
    };
    struct Writing {
        std::string path;
        std::uint32_t size = 0;
        std::uint32_t received = 0;
    };
    struct Installing {
        std::uint32_t size = 0;
        Bytes image;
        std::size_t chunks = 0;
        std::optional<Bytes> refusal;
        bool installed = false;
    };

    std::vector<Bytes> device_info(std::span<const std::uint8_t> request) const;
    std::vector<Bytes> files(std::span<const std::uint8_t> request);
    std::vector<Bytes> os_install(std::span<const std::uint8_t> request);
    std::vector<Bytes> os_chunk(std::span<const std::uint8_t> data);
    void install(std::vector<Bytes>& replies);  // the whole image is there
    std::vector<Bytes> file_chunk(std::span<const std::uint8_t> data);
    std::vector<Bytes> read_chunks();
    std::optional<std::uint16_t> refusal(FileOp op) const;
    std::size_t chunk_size() const;

    State& state_;
    Transport transport_;
    std::optional<Listing> listing_;
    std::optional<Bytes> reading_;
    std::optional<Writing> writing_;
    std::optional<Installing> installing_;
};

}  // namespace calcsim::nspire
