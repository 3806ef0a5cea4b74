/* The USB side of a connection: the process's libusb context, the device set-up and bulk transfers. */
#include <stdatomic.h>

#include "vorpa_internal.h"

/* Shared by the whole process and NULL until libusb_init has succeeded; vorpa_context_ensure
   touches it only while holding context_guard. */
static libusb_context *context;
/* Two first connections on two threads make one context; the loser waits the
 * few milliseconds libusb_init takes, once per process. */
static atomic_flag context_guard = ATOMIC_FLAG_INIT;

int vorpa_context_ensure(void) {
    /* Spins until the flag is free. Acquire here pairs with the release below, so a thread that
       gets in sees the context an earlier one stored. */
    while (atomic_flag_test_and_set_explicit(&context_guard, memory_order_acquire)) {
    }
    int rc = VORPA_OK;
    if (!context && libusb_init(&context) < 0) {
        /* Kept NULL after a failure, so the next call tries again instead of taking a failed
           set-up for a finished one. */
        context = NULL;
        rc = VORPA_ERR_LIBUSB;
    }
    atomic_flag_clear_explicit(&context_guard, memory_order_release);
    return rc;
}

/* For negative results only: a 0 would come out as VORPA_ERR_LIBUSB as well. */
int vorpa_usb_code(int libusb_result) {
    if (libusb_result == LIBUSB_ERROR_TIMEOUT) return VORPA_ERR_TIMEOUT;
    if (libusb_result == LIBUSB_ERROR_NO_DEVICE) return VORPA_ERR_NO_DEVICE;
    return VORPA_ERR_LIBUSB;
}

/* Takes the first IN and the first OUT endpoint of the first interface's first setting. The
   direction is the top bit of the address: 0x81 is IN, 0x02 is OUT. Both must be present. */
static int find_endpoints(vorpa_handle *h, const struct libusb_config_descriptor *config) {
    if (config->bNumInterfaces < 1 || config->interface[0].num_altsetting < 1) return VORPA_ERR_NO_DEVICE;
    const struct libusb_interface_descriptor *setting = &config->interface[0].altsetting[0];
    bool have_in = false, have_out = false;
    for (int i = 0; i < setting->bNumEndpoints; ++i) {
        uint8_t address = setting->endpoint[i].bEndpointAddress;
        if ((address & LIBUSB_ENDPOINT_IN) && !have_in) {
            h->ep_in = address;
            have_in = true;
        } else if (!(address & LIBUSB_ENDPOINT_IN) && !have_out) {
            h->ep_out = address;
            have_out = true;
        }
    }
    return have_in && have_out ? VORPA_OK : VORPA_ERR_NO_DEVICE;
}

int vorpa_usb_setup(vorpa_handle *h, libusb_device_handle *usb_handle) {
    /* Stored before any step can fail, so `h` holds the handle on an error return too; nothing
       here closes it. */
    h->usb_handle = usb_handle;
    if (libusb_set_configuration(usb_handle, 1) < 0 || libusb_reset_device(usb_handle) < 0 ||
        libusb_claim_interface(usb_handle, 0) < 0)
        return VORPA_ERR_NO_DEVICE;
    struct libusb_config_descriptor *config = NULL;
    if (libusb_get_active_config_descriptor(libusb_get_device(usb_handle), &config) < 0) return VORPA_ERR_NO_DEVICE;
    int rc = find_endpoints(h, config);
    /* Freed whatever the search gave; the endpoint addresses have already been copied into `h`. */
    libusb_free_config_descriptor(config);
    return rc;
}

/* A transfer shorter than `len` is still a success, so callers must go by `received`, which is
   left unset on failure. */
int vorpa_usb_read_counted(vorpa_handle *h, uint8_t *buffer, size_t len, size_t *received) {
    int transferred = 0;
    int rc = libusb_bulk_transfer(h->usb_handle, h->ep_in, buffer, (int)len, &transferred, VORPA_USB_TIMEOUT_MS);
    if (rc < 0) return vorpa_usb_code(rc);
    *received = (size_t)transferred;
    return VORPA_OK;
}

int vorpa_usb_read(vorpa_handle *h, uint8_t *buffer, size_t len) {
    size_t received;
    return vorpa_usb_read_counted(h, buffer, len, &received);
}

int vorpa_usb_write(vorpa_handle *h, const uint8_t *buffer, size_t len) {
    int transferred = 0;
    /* libusb takes a non-const buffer for both directions; it only reads an OUT one. */
    int rc = libusb_bulk_transfer(h->usb_handle, h->ep_out, (uint8_t *)buffer, (int)len, &transferred,
                                  VORPA_USB_TIMEOUT_MS);
    if (rc < 0) return vorpa_usb_code(rc);
    /* Unlike a read, a short write is an error: 256 of 512 bytes sent gives VORPA_ERR_LIBUSB. */
    return (size_t)transferred == len ? VORPA_OK : VORPA_ERR_LIBUSB;
}
