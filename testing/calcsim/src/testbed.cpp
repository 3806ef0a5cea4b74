/*
 * Puts simulated USB devices on one umockdev testbed, each with a model running on its own thread.
 * plug() checks the config, attaches an ioctl handler to the device node, adds the sysfs record,
 * sends the add uevent and then starts the model. Host ioctls reach the device through on_ioctl,
 * while its own sysfs changes come back through two callbacks that take the testbed's mutex. Slots
 * are kept until the testbed goes, so references from plug() still hold after an unplug.
 */
#include "calcsim/testbed.hpp"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "descriptors.hpp"
#include "gobject_ptr.hpp"
#include "open_interposer.h"
#include "simulated_device.hpp"

namespace calcsim {
namespace {

[[noreturn]] void misuse(const std::string& what) {
    std::fprintf(stderr, "calcsim: %s\n", what.c_str());
    std::abort();
}

// Endpoints are told apart by the whole address byte, direction bit included: 0x01 and 0x81 may
// stand together, a second 0x81 may not, and 0x80 fails because its low seven bits are zero.
void check(const DeviceConfig& config) {
    if (config.address < 1 || config.address > 127) misuse("a device address is 1 to 127");
    std::set<std::uint8_t> seen;
    for (const auto& endpoint : config.endpoints) {
        if ((endpoint.address & 0x7F) == 0 || !seen.insert(endpoint.address).second) {
            misuse("endpoints need distinct non-zero addresses");
        }
        if (endpoint.max_packet_size == 0) misuse("an endpoint's max packet size is at least 1");
    }
}

bool open_interposer_loaded() {
    return dlsym(RTLD_DEFAULT, CALCSIM_OPEN_INTERPOSER_MARK) != nullptr;
}

// Called on umockdev's worker thread.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    static_cast<SimulatedDevice*>(device)->handle_ioctl(client);
    return TRUE;
}

}  // namespace

struct Testbed::Impl {
    // The runner uses the device and the model through raw pointers, so it has to be joined before
    // its slot is destroyed.
    struct Slot {
        std::unique_ptr<SimulatedDevice> device;
        GObjectPtr<UMockdevIoctlBase> handler;
        std::unique_ptr<DeviceModel> model;
        std::thread runner;
    };

    GObjectPtr<UMockdevTestbed> bed;
    std::filesystem::path denied_dir;  // the open interposer's marks
    std::mutex mutex;                  // umockdev calls come from the test's and the models' threads
    std::vector<std::unique_ptr<Slot>> slots;

    // Takes the mutex, which is not recursive, so nothing that holds it may unplug a device. The
    // uevent goes first, while the sysfs folder it names still exists.
    void leave_bus(const DeviceConfig& config) {
        std::lock_guard lock(mutex);
        const std::string path = sysfs_path(config);
        umockdev_testbed_uevent(bed.get(), path.c_str(), "remove");
        umockdev_testbed_remove_device(bed.get(), path.c_str());
        // A mark left behind would refuse a later device at the same node. Removing one that was
        // never made is no error.
        std::filesystem::remove(denied_dir.string() + device_node(config));
    }

    // Lock order: this mutex, then a device's.
    void set_attribute(const SimulatedDevice& device, const char* name, const char* value) {
        std::lock_guard lock(mutex);
        // leave_bus needs the same mutex, so the folder cannot go between this check and the
        // write.
        if (!device.plugged()) return;  // its sysfs folder is gone
        umockdev_testbed_set_attribute(bed.get(), sysfs_path(device.config()).c_str(), name, value);
    }

    void deny_open(const DeviceConfig& config) {
        if (!open_interposer_loaded()) {
            misuse("open_access_denied needs " CALCSIM_OPEN_INTERPOSER_FILE
                   " in LD_PRELOAD before the umockdev preload (the test launcher sets it)");
        }
        const std::filesystem::path mark = denied_dir.string() + device_node(config);
        std::filesystem::create_directories(mark.parent_path());
        std::ofstream{mark};
    }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    // Threads made from here on (umockdev's worker, libusb's) inherit it; it
    // halves the time each emulated ioctl takes.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    impl_->bed.reset(umockdev_testbed_new());
    if (!umockdev_in_mock_environment()) {
        misuse("run this program with LD_PRELOAD=libumockdev-preload.so.0 (cmake/with-test-env does)");
    }
    GCharPtr root{umockdev_testbed_get_root_dir(impl_->bed.get())};
    impl_->denied_dir = std::filesystem::path(root.get()) / CALCSIM_OPEN_INTERPOSER_DIR;
}

Testbed::~Testbed() {
    // Unplugging uses the bed and locks the mutex, so it comes before the reset and with no lock
    // held. Each join then lasts until that model's run() returns.
    for (auto& slot : impl_->slots) slot->device->unplug();
    for (auto& slot : impl_->slots) {
        if (slot->runner.joinable()) slot->runner.join();
    }
    // The worker thread stops with the testbed; only then may the handlers' devices go.
    impl_->bed.reset();
}

PluggedDevice& Testbed::plug(DeviceConfig config, std::unique_ptr<DeviceModel> model) {
    check(config);
    Impl& impl = *impl_;
    const std::string node = device_node(config);
    auto slot = std::make_unique<Impl::Slot>();
    {
        std::lock_guard lock(impl.mutex);
        // An unplugged device keeps its slot, so its handler is detached from the node before the
        // new one is attached there.
        for (const auto& other : impl.slots) {
            if (device_node(other->device->config()) != node) continue;
            if (other->device->plugged()) misuse(node + " is already plugged");
            umockdev_testbed_detach_ioctl(impl.bed.get(), node.c_str(), nullptr);
        }

        // The first callback captures the slot, not the device, because slot->device is still null
        // while the constructor runs.
        slot->device = std::make_unique<SimulatedDevice>(
            config,
            [&impl, slot = slot.get()](const char* name, const char* value) {
                impl.set_attribute(*slot->device, name, value);
            },
            [&impl, config] { impl.leave_bus(config); });
        slot->handler.reset(umockdev_ioctl_base_new());
        g_signal_connect(slot->handler.get(), "handle-ioctl", G_CALLBACK(on_ioctl), slot->device.get());

        GError* raw_error = nullptr;
        if (!umockdev_testbed_attach_ioctl(impl.bed.get(), node.c_str(), slot->handler.get(), &raw_error) ||
            !umockdev_testbed_add_from_string(impl.bed.get(), sysfs_record(config).c_str(), &raw_error)) {
            GErrorPtr error{raw_error};
            misuse("cannot add " + node + ": " + (error ? error->message : "unknown error"));
        }
        // Marked before the uevent, so a host that opens the device as soon as it hears of it is
        // already refused.
        if (config.open_access_denied) impl.deny_open(config);
        umockdev_testbed_uevent(impl.bed.get(), sysfs_path(config).c_str(), "add");
    }

    slot->model = std::move(model);
    // Both pointers survive the slot's move into the list, since they name heap objects. An
    // exception leaving the thread would terminate the process, so it is printed and the device
    // unplugged instead.
    slot->runner = std::thread([device = slot->device.get(), model = slot->model.get()] {
        try {
            model->run(*device);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "calcsim: the model of %s failed: %s\n",
                         device_node(device->config()).c_str(), error.what());
            device->unplug();
        } catch (...) {
            std::fprintf(stderr, "calcsim: the model of %s failed\n", device_node(device->config()).c_str());
            device->unplug();
        }
    });

    std::lock_guard lock(impl.mutex);
    impl.slots.push_back(std::move(slot));
    return *impl.slots.back()->device;
}

}  // namespace calcsim
