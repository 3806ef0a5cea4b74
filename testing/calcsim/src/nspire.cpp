/*
 * Builds ready-made calculator configurations and the handle through which a test prepares and
 * inspects a simulated calculator. make_device() puts the configuration into one shared State,
 * which both the device model and the Calculator handle then use. The handle's methods therefore
 * take the state's mutex before touching files, logs or faults, and the getters return values
 * rather than references into the state. Files can be seeded and faults changed while the model
 * exists.
 */
#include "calcsim/nspire.hpp"

#include <mutex>

#include "nspire_model.hpp"
#include "nspire_state.hpp"

namespace calcsim::nspire {
namespace {

Config common_config() {
    Config c;
    c.usb.vendor_id = 0x0451;
    c.usb.manufacturer = "Texas Instruments Inc.";
    // The top bit of an endpoint address marks the IN direction, so this is endpoint 1 both ways.
    c.usb.endpoints = {{0x81}, {0x01}};
    // These are whole mebibytes: 88 of 100 free in storage and 40 of 64 free in RAM.
    c.info.total_storage = 104'857'600;
    c.info.free_storage = 92'274'688;
    c.info.total_ram = 67'108'864;
    c.info.free_ram = 41'943'040;
    c.info.lcd = Lcd{.width = 320, .height = 240, .bpp = 16, .sample_mode = 0};
    c.info.hw_type = 0x1F;
    c.info.battery = 0x7F;
    c.info.run_level = 2;
    c.info.file_extension = ".tns";
    return c;
}

// Deterministic filler, so that a transferred document can be compared byte for byte.
Bytes document(std::string_view title, std::size_t size) {
    Bytes out(title.begin(), title.end());
    // The size seeds the generator, so the same title and size give the same bytes on every run.
    std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        out.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    // This matters only when the title is longer than the requested size; it is then cut to fit.
    out.resize(size);
    return out;
}

}  // namespace

Config cx_config() {
    Config c = common_config();
    // The transport changes the packet engine's behaviour, not just the wrapping: Plain numbers
    // its packets and sends ACK packets, while Cx2 leaves acknowledgement to the frames.
    c.transport = Transport::Plain;
    c.usb.product_id = kProductCx;
    c.usb.product = "TI-Nspire CX";
    c.info.os = Version{.major = 4, .minor = 5, .patch = 0, .build = 1180};
    c.info.boot1 = Version{.major = 3, .minor = 0, .patch = 0, .build = 127};
    c.info.boot2 = Version{.major = 4, .minor = 4, .patch = 0, .build = 8};
    c.info.clock_speed = 132;
    c.info.name = "TI-Nspire CX";
    c.info.id = "1010A7F3C0D2E4B5960817263A4";
    c.info.os_extension = ".tco";
    return c;
}

Config cx2_config() {
    Config c = common_config();
    c.transport = Transport::Cx2;
    c.usb.product_id = kProductCx2;
    c.usb.product = "TI-Nspire CX II";
    c.info.os = Version{.major = 6, .minor = 0, .patch = 0, .build = 530};
    c.info.boot1 = Version{.major = 5, .minor = 0, .patch = 0, .build = 27};
    c.info.boot2 = Version{.major = 5, .minor = 3, .patch = 0, .build = 11};
    c.info.clock_speed = 198;
    c.info.name = "TI-Nspire CX II";
    c.info.id = "1020B8E4D1C3F5A6071928374B5";
    c.info.os_extension = ".tco2";
    return c;
}

Calculator::Calculator(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Calculator::add_folder(std::string_view path, std::uint32_t date) {
    const std::lock_guard lock(state_->mutex);
    return state_->files.seed_folder(path, date);
}

bool Calculator::add_file(std::string_view path, Bytes content, std::uint32_t date) {
    const std::lock_guard lock(state_->mutex);
    return state_->files.seed_file(path, std::move(content), date);
}

std::optional<File> Calculator::file(std::string_view path) const {
    const std::lock_guard lock(state_->mutex);
    const auto entry = state_->files.find(path);
    // A folder gives none here, just as a missing path does; has_folder() tells the two apart.
    if (!entry || entry->folder) return std::nullopt;
    return File{.content = entry->content, .date = entry->date};
}

bool Calculator::has_folder(std::string_view path) const {
    const std::lock_guard lock(state_->mutex);
    const auto entry = state_->files.find(path);
    return entry && entry->folder;
}

std::vector<std::string> Calculator::entry_names(std::string_view folder) const {
    const std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    // A folder that can't be listed gives an empty result, the same as a folder without entries.
    if (auto entries = state_->files.list(folder))
        for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

std::vector<ReceivedPacket> Calculator::received_packets() const {
    const std::lock_guard lock(state_->mutex);
    // The copy is made under the lock, so the caller can go through it while the model goes on
    // recording.
    return state_->packets;
}

std::vector<ReceivedFrame> Calculator::received_frames() const {
    const std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::optional<Bytes> Calculator::installed_os() const {
    const std::lock_guard lock(state_->mutex);
    return state_->installed_os;
}

void Calculator::set_faults(Faults faults) {
    const std::lock_guard lock(state_->mutex);
    // Replaces the whole set of faults. The engine looks them up for each packet but keeps its own
    // counts, so packets that arrived earlier still count towards a new fault's position.
    state_->config.faults = std::move(faults);
}

Device make_device(Config config) {
    // The USB part is copied out before the config is moved into the state; the other order would
    // read a moved-from object.
    auto usb = config.usb;
    auto state = std::make_shared<State>(std::move(config));
    return Device{.usb = std::move(usb), .model = make_model(state), .calculator = Calculator(state)};
}

void add_sample_documents(Calculator& calculator) {
    // The three sizes differ, so the filler after each title starts from a different seed.
    calculator.add_file("/documents/Welcome.tns", document("Welcome to the simulated TI-Nspire\n", 12 * 1024));
    calculator.add_file("/documents/Examples/Geometry.tns", document("Geometry example\n", 24 * 1024));
    calculator.add_file("/documents/Examples/Physics.tns", document("Physics example\n", 36 * 1024));
}

}  // namespace calcsim::nspire
