// Prints one line per USB device libusb finds, "BUS:ADDRESS VENDOR:PRODUCT",
// for the runner's tests (a program that knows nothing of the simulator).
#include <libusb.h>

#include <fmt/format.h>

int main() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 1;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(devices[i], &descriptor);
        fmt::print("{}:{} {:04x}:{:04x}\n", libusb_get_bus_number(devices[i]),
                   libusb_get_device_address(devices[i]), descriptor.idVendor, descriptor.idProduct);
    }
    if (count >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return count < 0 ? 1 : 0;
}
