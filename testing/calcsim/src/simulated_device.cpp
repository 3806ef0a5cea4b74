/*
 * Plays the kernel's usbdevfs side of one simulated USB device. handle_ioctl takes each client
 * request under mutex_ and passes it on. Control and OUT URBs finish at once, while IN URBs wait;
 * whatever finishes goes to completed_, from where the client reaps it. OUT data, claims and
 * resets become events that the device model takes with next_event, and its replies come back
 * through send_in. Those replies sit in a queue per endpoint until a reap matches them with
 * waiting reads.
 */
#include "simulated_device.hpp"

#include <linux/usb/ch9.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "descriptors.hpp"
#include "open_interposer.h"

namespace calcsim {
namespace {

// Reaping after disconnect is promised here, and handle_ioctl keeps that promise by letting reap
// requests through once the device is unplugged.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// A control URB's buffer starts with the setup packet; the data stage follows at this offset.
constexpr std::size_t kSetupSize = 8;
constexpr std::pair<long, int> kDone{0, 0};

// The pair is the ioctl's return value and its errno, in the order umockdev_ioctl_client_complete
// takes them.
std::pair<long, int> failure(int error) { return {-1, error}; }

// Follows the pointer stored at offset in data to length bytes of the client's memory. Null means
// this failed; the reason goes to stderr and callers answer EFAULT.
GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* raw_error = nullptr;
    GObjectPtr<UMockdevIoctlData> resolved{umockdev_ioctl_data_resolve(data, offset, length, &raw_error)};
    GErrorPtr error{raw_error};
    if (error) std::fprintf(stderr, "calcsim: cannot read the caller's memory: %s\n", error->message);
    return resolved;
}

// USB sends the low byte first: the bytes 0x02 0x03 give 0x0302.
std::uint16_t little16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

int speed_code(Speed speed) {
    switch (speed) {
        case Speed::Low: return USB_SPEED_LOW;
        case Speed::Full: return USB_SPEED_FULL;
        case Speed::High: return USB_SPEED_HIGH;
        case Speed::Super: return USB_SPEED_SUPER;
    }
    return USB_SPEED_FULL;
}

// A model asked for something its device cannot do: a fault of the test.
[[noreturn]] void misuse(const char* what, unsigned endpoint) {
    std::fprintf(stderr, "calcsim: %s 0x%02X\n", what, endpoint);
    std::abort();
}

}  // namespace

// Needs data to be set; submit checks that before it uses or stores the URB.
usbdevfs_urb& SimulatedDevice::Urb::fields() const { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// A URB with buffer_length 0 has no buffer, hence the empty span.
std::span<std::uint8_t> SimulatedDevice::Urb::bytes() const {
    if (!buffer) return {};
    return {buffer->data, static_cast<std::size_t>(buffer->data_len)};
}

// Each endpoint with the direction bit set, such as 0x81, gets its queue here and no queue is
// added later. send_in and answer_waiting_reads look their queues up on that basis.
SimulatedDevice::SimulatedDevice(DeviceConfig config, SetAttribute set_attribute, LeaveBus leave_bus)
    : config_(std::move(config)), set_attribute_(std::move(set_attribute)), leave_bus_(std::move(leave_bus)) {
    for (const auto& endpoint : config_.endpoints) {
        if (endpoint.address & USB_DIR_IN) in_transfers_.emplace(endpoint.address, endpoint.max_packet_size);
    }
}

void SimulatedDevice::unplug() {
    {
        std::lock_guard lock(mutex_);
        // A second call stops here, so leave_bus_ runs once.
        if (!plugged_) return;
        plugged_ = false;
        events_.clear();
        // The waiting URBs move to completed_ with -ENODEV, so the client can still reap them and
        // learn that the device is gone.
        fail_waiting(-ENODEV, [](const Urb&) { return true; });
    }
    event_ready_.notify_all();
    // Called without the lock, so the callback may use methods that take mutex_.
    leave_bus_();
}

bool SimulatedDevice::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

std::vector<BulkOut> SimulatedDevice::bulk_out_log() const {
    std::lock_guard lock(mutex_);
    return bulk_out_log_;
}

// Nullopt means that the timeout passed without an event. After an unplug each call returns
// Unplugged at once, since that state is not used up like a queued event.
std::optional<HostEvent> SimulatedDevice::next_event(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!event_ready_.wait_for(lock, timeout, [this] { return !plugged_ || !events_.empty(); })) {
        return std::nullopt;
    }
    std::optional<HostEvent> event;
    if (plugged_) {
        event.emplace(std::move(events_.front()));
        events_.pop_front();
    } else {
        event.emplace(std::in_place_type<Unplugged>);
    }
    return event;
}

// Only queues the data; a waiting read gets it at the client's next reap. A missing endpoint
// aborts even when the device is unplugged, while data for an unplugged device is dropped.
void SimulatedDevice::send_in(std::uint8_t endpoint, Bytes data) {
    std::lock_guard lock(mutex_);
    const auto queue = in_transfers_.find(endpoint);
    if (queue == in_transfers_.end()) misuse("send_in on a device without the IN endpoint", endpoint);
    if (!plugged_) return;
    queue->second.push(std::move(data));
}

void SimulatedDevice::stall(std::uint8_t address) {
    std::lock_guard lock(mutex_);
    if (!endpoint(address)) misuse("stall on a device without the endpoint", address);
    // The halt lasts until USBDEVFS_CLEAR_HALT, a CLEAR_FEATURE control request or a reset removes
    // it. Until then submit finishes new URBs for this endpoint with -EPIPE.
    halted_.insert(address);
    fail_waiting(-EPIPE, [address](const Urb& urb) { return urb.fields().endpoint == address; });
}

const EndpointConfig* SimulatedDevice::endpoint(std::uint8_t address) const {
    const auto found = std::find_if(config_.endpoints.begin(), config_.endpoints.end(),
                                    [address](const EndpointConfig& e) { return e.address == address; });
    return found == config_.endpoints.end() ? nullptr : &*found;
}

// Takes the URB over and makes it ready to reap. When it came from waiting_, the caller must still
// erase the emptied entry there.
void SimulatedDevice::finish(Urb urb, int status, std::size_t length) {
    urb.fields().status = status;
    urb.fields().actual_length = static_cast<int>(length);
    completed_.push_back(std::move(urb));
}

// Completes the matching URBs in the order they were submitted, with no data. The predicate sees
// each URB before it is moved from.
void SimulatedDevice::fail_waiting(int status, const std::function<bool(const Urb&)>& which) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (which(*it)) {
            finish(std::move(*it), status, 0);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

// Reads are served in submission order. With two reads waiting on 0x81, the first takes from the
// queue; if that empties it, the second stays. An empty queue does not hold up reads on other
// endpoints. The lookup with at() holds because submit lets only configured endpoints into
// waiting_.
void SimulatedDevice::answer_waiting_reads() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        InTransfers& queue = in_transfers_.at(it->fields().endpoint);
        if (queue.empty()) {
            ++it;
            continue;
        }
        const std::size_t length = queue.take(it->bytes());
        finish(std::move(*it), 0, length);
        it = waiting_.erase(it);
    }
}

void SimulatedDevice::handle_ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GObjectPtr<UMockdevIoctlData> resolved;
    // Resolves the argument as a T and runs act on it. The copy is kept in resolved, outside the
    // lambda, so what act wrote is still there when the request is completed at the end.
    auto with = [&]<typename T>(std::type_identity<T>, auto&& act) -> std::pair<long, int> {
        resolved = resolve(arg, 0, sizeof(T));
        return resolved ? act(*reinterpret_cast<T*>(resolved->data)) : failure(EFAULT);
    };

    // Stays in place for requests that the switch does not know.
    std::pair<long, int> result = failure(ENOTTY);
    const char* configuration = nullptr;  // the new bConfigurationValue, written outside the lock
    {
        std::lock_guard lock(mutex_);
        // Comes before the plugged check, so a client can close its node after an unplug too.
        if (request == CALCSIM_IOCTL_CLOSING) {
            forget_clients([client](UMockdevIoctlClient* other) { return other == client; });
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        forget_clients([](UMockdevIoctlClient* other) { return !umockdev_ioctl_client_get_connected(other); });
        // After an unplug only reap and discard go on, so that clients can collect the URBs they
        // still have outstanding.
        if (!plugged_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_DISCARDURB) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES:
                result = with(std::type_identity<std::uint32_t>{}, [](std::uint32_t& caps) {
                    caps = kCapabilities;
                    return kDone;
                });
                break;
            case USBDEVFS_SUBMITURB: result = submit(client, arg); break;
            case USBDEVFS_REAPURBNDELAY: result = reap(client, arg); break;
            case USBDEVFS_DISCARDURB: result = discard(client, arg); break;
            case USBDEVFS_CLAIMINTERFACE:
                result = with(std::type_identity<unsigned>{},
                              [&](unsigned interface) { return claim(client, interface); });
                break;
            case USBDEVFS_DISCONNECT_CLAIM:
                result = with(std::type_identity<usbdevfs_disconnect_claim>{},
                              [&](const usbdevfs_disconnect_claim& c) { return claim(client, c.interface); });
                break;
            case USBDEVFS_RELEASEINTERFACE:
                result = with(std::type_identity<unsigned>{},
                              [&](unsigned interface) { return release(client, interface); });
                break;
            case USBDEVFS_SETCONFIGURATION:
                result = with(std::type_identity<int>{}, [&](int value) {
                    // The device has the single configuration 1; other values are refused before
                    // anything is written.
                    if (value != 1 && value != 0 && value != -1) return failure(EINVAL);
                    configuration = value == 1 ? "1" : "";  // -1 and 0: unconfigured
                    return kDone;
                });
                break;
            case USBDEVFS_SETINTERFACE:
                result = with(std::type_identity<usbdevfs_setinterface>{},
                              [](const usbdevfs_setinterface& choice) {
                                  return choice.interface == 0 && choice.altsetting == 0 ? kDone
                                                                                         : failure(EINVAL);
                              });
                break;
            case USBDEVFS_CLEAR_HALT:
                result = with(std::type_identity<unsigned>{}, [&](unsigned address) {
                    if (!endpoint(static_cast<std::uint8_t>(address))) return failure(ENOENT);
                    halted_.erase(static_cast<std::uint8_t>(address));
                    return kDone;
                });
                break;
            case USBDEVFS_RESETEP:
                result = with(std::type_identity<unsigned>{}, [&](unsigned address) {
                    // Unlike CLEAR_HALT, this leaves halted_ alone: a stalled endpoint stays
                    // stalled.
                    return endpoint(static_cast<std::uint8_t>(address)) ? kDone : failure(ENOENT);
                });
                break;
            case USBDEVFS_RESET: result = reset(); break;
            case USBDEVFS_CONNECTINFO:
                result = with(std::type_identity<usbdevfs_connectinfo>{},
                              [&](usbdevfs_connectinfo& info) {
                                  info.devnum = config_.address;
                                  info.slow = config_.speed == Speed::Low;
                                  return kDone;
                              });
                break;
            case USBDEVFS_GET_SPEED: result = {speed_code(config_.speed), 0}; break;
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL: result = failure(ENODATA); break;  // no kernel driver is bound
            default: break;
        }
    }
    // Written before the request completes, so the client finds the new value in place when its
    // ioctl returns.
    if (configuration) set_attribute_("bConfigurationValue", configuration);
    umockdev_ioctl_client_complete(client, result.first, result.second);
}

// Closing the device node releases what the client held, as the kernel does.
// The open interposer announces a close; without it, umockdev notices a close
// (the client is no longer connected) only a little later and does not say
// so, hence the look at every ioctl.
void SimulatedDevice::forget_clients(const std::function<bool(UMockdevIoctlClient*)>& which) {
    // Claims are keyed by the raw client pointer. Each entry also holds a reference, so the
    // address cannot be reused for another client while the entry exists.
    std::erase_if(claims_, [&](const auto& entry) { return which(entry.first); });
    std::erase_if(waiting_, [&](const Urb& urb) { return which(urb.client.get()); });
    std::erase_if(completed_, [&](const Urb& urb) { return which(urb.client.get()); });
}

std::pair<long, int> SimulatedDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The URB outlives this ioctl, so it holds its own reference to the client that submitted it.
    Urb urb{ClientRef{UMOCKDEV_IOCTL_CLIENT(g_object_ref(client))}, resolve(arg, 0, sizeof(usbdevfs_urb)), nullptr};
    if (!urb.data) return failure(EFAULT);
    usbdevfs_urb& fields = urb.fields();
    if (fields.buffer_length < 0) return failure(EINVAL);
    if (fields.buffer_length > 0) {
        urb.buffer = resolve(urb.data.get(), offsetof(usbdevfs_urb, buffer),
                             static_cast<std::size_t>(fields.buffer_length));
        if (!urb.buffer) return failure(EFAULT);
    }

    if (fields.type == USBDEVFS_URB_TYPE_CONTROL) {
        // The mask drops the direction bit, so both 0x00 and 0x80 name the control endpoint.
        if ((fields.endpoint & 0x7F) != 0 || urb.bytes().size() < kSetupSize) return failure(EINVAL);
        const ControlAnswer answer = answer_control(urb.bytes().first(kSetupSize));
        const auto room = urb.bytes().subspan(kSetupSize);
        // The answer is cut to the room behind the setup packet: an 18-byte answer with 64 bytes
        // of room copies 18, with 10 it copies 10. The reported length leaves the setup packet
        // out.
        const std::size_t length = std::min(room.size(), answer.data.size());
        std::copy_n(answer.data.begin(), length, room.begin());
        // A stall is not a failed ioctl: the submission succeeds and -EPIPE shows up in the reaped
        // URB's status.
        finish(std::move(urb), answer.stall ? -EPIPE : 0, length);
        return kDone;
    }

    const EndpointConfig* target = endpoint(fields.endpoint);
    if (!target) return failure(ENOENT);
    // A bulk URB may also go to an interrupt endpoint, but an interrupt URB may not go to a bulk
    // one.
    const bool fits = (fields.type == USBDEVFS_URB_TYPE_BULK &&
                       (target->type == TransferType::Bulk || target->type == TransferType::Interrupt)) ||
                      (fields.type == USBDEVFS_URB_TYPE_INTERRUPT && target->type == TransferType::Interrupt);
    if (!fits) return failure(EINVAL);

    // Checked before the direction, so OUT data for a halted endpoint reaches neither the log nor
    // the model.
    if (halted_.contains(fields.endpoint)) {
        finish(std::move(urb), -EPIPE, 0);
    } else if (fields.endpoint & USB_DIR_IN) {
        waiting_.push_back(std::move(urb));
    } else {
        // The data is copied out of the client's buffer, then logged and queued as an event. The
        // URB finishes with its full length at once, whether or not the model has taken the event.
        BulkOut out{fields.endpoint, Bytes(urb.bytes().begin(), urb.bytes().end())};
        const std::size_t length = out.data.size();
        bulk_out_log_.push_back(out);
        push_event(std::move(out));
        finish(std::move(urb), 0, length);
    }
    return kDone;
}

std::pair<long, int> SimulatedDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    answer_waiting_reads();
    const auto ready = std::find_if(completed_.begin(), completed_.end(),
                                    [client](const Urb& urb) { return urb.client.get() == client; });
    // EAGAIN tells the client to try again later; after an unplug ENODEV says that nothing more
    // will come.
    if (ready == completed_.end()) return failure(plugged_ ? EAGAIN : ENODEV);
    GObjectPtr<UMockdevIoctlData> pointer = resolve(arg, 0, sizeof(void*));
    if (!pointer || !umockdev_ioctl_data_set_ptr(pointer.get(), 0, ready->data.get())) return failure(EFAULT);
    // Erased only after the pointer was handed over, so an EFAULT leaves the URB for a later reap.
    completed_.erase(ready);
    return kDone;
}

std::pair<long, int> SimulatedDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto address = *reinterpret_cast<const gulong*>(arg->data);
    // The argument is the URB's address in the client's own memory. Addresses of different clients
    // can be equal, so the client must match as well.
    const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Urb& urb) {
        return urb.client.get() == client && urb.data->client_addr == address;
    });
    if (found == waiting_.end()) return failure(EINVAL);  // already completed
    // A discarded URB still has to be reaped; it comes back with -ENOENT and no data.
    finish(std::move(*found), -ENOENT, 0);
    waiting_.erase(found);
    return kDone;
}

std::pair<long, int> SimulatedDevice::claim(UMockdevIoctlClient* client, unsigned interface) {
    if (interface != 0) return failure(ENOENT);
    if (config_.claim_busy) return failure(EBUSY);
    for (const auto& [holder, claims] : claims_) {
        if (holder != client && claims.interfaces.contains(interface)) return failure(EBUSY);
    }
    auto [entry, added] = claims_.try_emplace(client);
    if (added) entry->second.client.reset(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
    // A repeated claim by the same client succeeds, but insert reports nothing new and the model
    // gets no second event.
    if (entry->second.interfaces.insert(interface).second) {
        push_event(InterfaceClaimed{static_cast<int>(interface)});
    }
    return kDone;
}

std::pair<long, int> SimulatedDevice::release(UMockdevIoctlClient* client, unsigned interface) {
    const auto holder = claims_.find(client);
    // Erasing zero elements means that this client did not hold the interface.
    if (holder == claims_.end() || holder->second.interfaces.erase(interface) == 0) return failure(EINVAL);
    return kDone;
}

// The kernel unbinds every interface for a reset: claims go, waiting URBs are
// killed, and the device forgets what it had queued.
std::pair<long, int> SimulatedDevice::reset() {
    // completed_ is left alone, so URBs that finished before the reset can still be reaped.
    claims_.clear();
    halted_.clear();
    for (auto& [address, queue] : in_transfers_) queue.clear();
    fail_waiting(-ENOENT, [](const Urb&) { return true; });
    push_event(DeviceReset{});
    return kDone;
}

// Answers the standard requests listed below and stalls the rest, class and vendor requests among
// them.
SimulatedDevice::ControlAnswer SimulatedDevice::answer_control(std::span<const std::uint8_t> setup) {
    const std::uint8_t request_type = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = little16(&setup[2]);
    const std::uint16_t index = little16(&setup[4]);
    const std::uint16_t length = little16(&setup[6]);
    const ControlAnswer stall{true, {}};
    auto answer = [length](Bytes data) {
        // The host's wLength is a limit: an 18-byte descriptor asked for with length 8 is cut to
        // its first 8 bytes, and a shorter one is sent as it is.
        if (data.size() > length) data.resize(length);
        return ControlAnswer{false, std::move(data)};
    };

    if ((request_type & USB_TYPE_MASK) != USB_TYPE_STANDARD) return stall;
    const std::uint8_t recipient = request_type & USB_RECIP_MASK;
    const bool to_host = request_type & USB_DIR_IN;

    if (to_host && request == USB_REQ_GET_DESCRIPTOR && recipient == USB_RECIP_DEVICE) {
        // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2.
        switch (value >> 8) {
            case USB_DT_DEVICE: return answer(device_descriptor(config_));
            case USB_DT_CONFIG: return answer(configuration_descriptor(config_));
            case USB_DT_STRING: {
                auto text = string_descriptor(config_, static_cast<std::uint8_t>(value & 0xFF));
                return text ? answer(std::move(*text)) : stall;
            }
            default: return stall;
        }
    }
    if (to_host && request == USB_REQ_GET_STATUS) {
        if (recipient == USB_RECIP_ENDPOINT) {
            const auto address = static_cast<std::uint8_t>(index);
            if (!endpoint(address)) return stall;
            // The status is two bytes, low byte first, and bit 0 tells whether the endpoint is
            // halted.
            return answer({static_cast<std::uint8_t>(halted_.contains(address) ? 1 : 0), 0});
        }
        return answer({0, 0});
    }
    if (to_host && request == USB_REQ_GET_CONFIGURATION && recipient == USB_RECIP_DEVICE) {
        return answer({1});
    }
    if (!to_host && request == USB_REQ_CLEAR_FEATURE && recipient == USB_RECIP_ENDPOINT &&
        value == USB_ENDPOINT_HALT) {
        const auto address = static_cast<std::uint8_t>(index);
        if (!endpoint(address)) return stall;
        // Clears the same set as USBDEVFS_CLEAR_HALT, so either way ends a stall.
        halted_.erase(address);
        return answer({});
    }
    return stall;
}

}  // namespace calcsim
