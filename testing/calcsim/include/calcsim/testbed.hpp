#pragma once
// Simulated USB devices that an unmodified libusb program sees as real ones:
// enumeration, descriptors, open, claim, bulk and control transfers, hot-plug.
// The process (and any child that should see the devices) must run with
// LD_PRELOAD=libumockdev-preload.so.0, and the Testbed must exist before the
// first libusb_init.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace calcsim {

using Bytes = std::vector<std::uint8_t>;

enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
enum class Speed { Low, Full, High, Super };

struct EndpointConfig {
    std::uint8_t address;  // bit 7 set: IN
    TransferType type = TransferType::Bulk;
    std::uint16_t max_packet_size = 64;
};

struct DeviceConfig {
    std::uint16_t vendor_id = 0x0451;
    std::uint16_t product_id = 0xE012;
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    std::optional<std::string> manufacturer;  // string 1 when present
    std::optional<std::string> product;       // string `product_index` when present
    std::uint8_t product_index = 2;           // the descriptor's iProduct; 0 names no product string
    std::vector<EndpointConfig> endpoints{{0x81}, {0x01}};  // interface 0, alternate setting 0
    Speed speed = Speed::Full;

    // Faults at the USB level.
    std::optional<Bytes> raw_language_list;  // string descriptor 0 exactly as sent (e.g. {2, 3}: no ids)
    std::optional<Bytes> raw_product_string; // the product string descriptor exactly as sent
    bool claim_busy = false;                 // claiming an interface fails with EBUSY
    bool open_access_denied = false;         // opening the device node fails with EACCES
                                             // (needs libcalcsim_open.so preloaded: the test
                                             // launcher and the runner load it)
};

// What the host did to the device, in order.
struct BulkOut {
    std::uint8_t endpoint;
    Bytes data;
};
struct InterfaceClaimed {
    int number;
};
// USBDEVFS_RESET; pending IN data has been dropped. libusb_reset_device then
// claims again the interfaces it held: an InterfaceClaimed follows for each.
struct DeviceReset {};
struct Unplugged {};
using HostEvent = std::variant<BulkOut, InterfaceClaimed, DeviceReset, Unplugged>;

// The device's side of its pipes, handed to a model. Every member is thread-safe.
class DevicePort {
public:
    virtual ~DevicePort() = default;
    // The next thing the host did; none when `timeout` passes first. After an
    // unplug it answers Unplugged at once, forever.
    virtual std::optional<HostEvent> next_event(std::chrono::milliseconds timeout) = 0;
    // Queues one device-side transfer on an IN endpoint. It ends with a short
    // packet (or a zero-length one when its size is a multiple of the endpoint's
    // max packet size); a host read smaller than it gets the first bytes and the
    // rest stays for the next read. A host read that fills up exactly at the end
    // of such a multiple leaves the zero-length packet for the next read, which
    // then gets 0 bytes, as on a real bus.
    virtual void send_in(std::uint8_t endpoint, Bytes data) = 0;
    // Makes the endpoint answer transfers with a stall until the host clears it.
    virtual void stall(std::uint8_t endpoint) = 0;
    // Unplugs the device (from the device's own side, e.g. after n bytes).
    virtual void unplug() = 0;
    virtual bool plugged() const = 0;
};

// A device's behaviour. `run` is called on a thread of its own when the device
// is plugged and should return once next_event answers Unplugged.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    virtual void run(DevicePort& port) = 0;
};

class Testbed;

// A plugged device; valid until the Testbed goes. A libusb context that
// exists already lists it (or stops listing it) once libusb's hot-plug thread
// has taken in the uevent, a moment after plug (or unplug) returns.
class PluggedDevice {
public:
    virtual ~PluggedDevice() = default;
    virtual const DeviceConfig& config() const = 0;
    // Unplugs: waiting transfers fail with no-device, the remove uevent goes out,
    // the device leaves the bus. Idempotent.
    virtual void unplug() = 0;
    virtual bool plugged() const = 0;
    // Every bulk OUT transfer the host made, in order.
    virtual std::vector<BulkOut> bulk_out_log() const = 0;
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Adds the device (and sends the add uevent). A bus/address already in use
    // is a programming error of the test.
    PluggedDevice& plug(DeviceConfig config, std::unique_ptr<DeviceModel> model);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace calcsim
