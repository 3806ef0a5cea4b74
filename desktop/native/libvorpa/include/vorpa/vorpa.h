#ifndef VORPA_VORPA_H
#define VORPA_VORPA_H
/*
 * libvorpa: the TI-Nspire connection library, C core.
 *
 * Every call that can fail returns 0 or one of the negative codes below and
 * takes the connection state first. A handle serves one caller at a time;
 * different handles may be used from different threads at once.
 */

#include <libusb.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define VORPA_OK 0
#define VORPA_ERR_TIMEOUT (-1)     /* a USB transfer timed out */
#define VORPA_ERR_NO_MEMORY (-2)   /* an allocation failed */
#define VORPA_ERR_INVALID (-3)     /* a request doesn't fit, or a reply doesn't unpack or isn't the expected one */
#define VORPA_ERR_LIBUSB (-4)      /* libusb failed to start, or a transfer failed otherwise */
#define VORPA_ERR_NO_DEVICE (-5)   /* the device could not be set up, or is gone */
#define VORPA_ERR_BAD_PACKET (-6)  /* a packet failed its checks, or the calculator sent a NACK */
#define VORPA_ERR_BUSY (-8)        /* a service is already open; CX II: no connection or no acknowledgement */
#define VORPA_ERR_EXISTS (-9)
#define VORPA_ERR_NOT_FOUND (-10)
#define VORPA_ERR_OS_SEND (-11)
/* The calculator refused with the unsigned 16-bit reply code `code`:
 * VORPA_REFUSED(0) to VORPA_REFUSED(0xFFFF), that is -0x10000 to -0x1FFFF. */
#define VORPA_REFUSED(code) (-(0x10000 + (int32_t)(uint16_t)(code)))

#define VORPA_PACKET_SIZE 1460   /* the largest service packet */
#define VORPA_PACKET_HEADER 16
#define VORPA_BIG_PACKET 255     /* data_size of a packet with a 32-bit length */
#define VORPA_CX2_QUEUE_MAX 8
#define VORPA_CX2_FRAME_SIZE 1484 /* the largest CX II frame */

/* Service ids. */
#define VORPA_SID_DEVICE_INFO 0x4020
#define VORPA_SID_FILE 0x4060
#define VORPA_SID_OS_INSTALL 0x4080
#define VORPA_SID_CLOSE 0x40DE  /* the host's service close comes from here */
#define VORPA_SID_ACK 0xFF
#define VORPA_SID_ACK_SEQ0 0xFE /* an ACK of a packet whose sequence number is 0 */
#define VORPA_SID_NACK 0xD3

/* The state of one open calculator. It uses `usb_handle` but does not own it. */
typedef struct vorpa_handle {
    libusb_device_handle *usb_handle;
    uint8_t ep_in;
    uint8_t ep_out;
    uint16_t host_addr;
    uint16_t dev_addr;
    uint16_t host_sid;
    uint16_t dev_sid;
    uint8_t seq;
    uint8_t in_service;
    uint8_t is_cx2;
    uint8_t cx2_connected;
    uint8_t *cx2_queue[VORPA_CX2_QUEUE_MAX];
    int32_t cx2_queue_len[VORPA_CX2_QUEUE_MAX];
    int32_t cx2_queue_count;
} vorpa_handle;

/*
 * A service packet area. The header fields are in host byte order while a
 * packet is built or after it was received; they travel big-endian.
 * A big packet (data_size 255) has a 32-bit big-endian length in data[0..3]
 * and its payload from data[4].
 */
typedef struct vorpa_packet {
    uint16_t magic;
    uint16_t src_addr;
    uint16_t src_sid;
    uint16_t dst_addr;
    uint16_t dst_sid;
    uint16_t data_sum;
    uint8_t data_size;
    uint8_t ack_byte;
    uint8_t seq;
    uint8_t header_sum;
    uint8_t data[VORPA_PACKET_SIZE - VORPA_PACKET_HEADER];
} vorpa_packet;

/* Edits a built packet before its checksums are computed. */
typedef void (*vorpa_packet_fixup)(vorpa_packet *packet);

/* Called after every chunk of a transfer with the bytes left. Required. */
typedef void (*vorpa_progress_cb)(size_t bytes_left, void *user);

/* One directory entry or attribute answer. */
typedef struct vorpa_dir_item {
    char name[240];
    uint64_t size;
    uint64_t date;
    int32_t type; /* 0 file, 1 folder */
} vorpa_dir_item;

/* A listing: `count` entries in one allocation; release with vorpa_dirlist_free. */
typedef struct vorpa_dir_list {
    uint64_t count;
    vorpa_dir_item items[];
} vorpa_dir_list;

typedef struct vorpa_version {
    uint8_t major;
    uint8_t minor; /* as received: minor * 10 + patch */
    uint16_t build;
} vorpa_version;

typedef struct vorpa_lcd {
    uint16_t width;
    uint16_t height;
    uint8_t bpp;
    uint8_t sample_mode;
} vorpa_lcd;

/* The device information; pass it zero-filled. */
typedef struct vorpa_devinfo {
    uint64_t free_storage;
    uint64_t total_storage;
    uint64_t free_ram;
    uint64_t total_ram;
    vorpa_version version;
    vorpa_version boot1_version;
    vorpa_version boot2_version;
    uint32_t hw_type;
    uint32_t battery;
    uint8_t is_charging;
    uint8_t clock_speed;
    vorpa_lcd lcd;
    char file_extension[8];
    char os_extension[8];
    char name[20];
    char id[28];
    uint32_t run_level;
} vorpa_devinfo;

/* Connection state. On failure `*out` is untouched and the USB handle stays open. */
int vorpa_init(vorpa_handle **out, libusb_device_handle *usb_handle, bool is_cx2);
/* Releases interface 0 and frees the state; the USB handle stays open. */
void vorpa_free(vorpa_handle *h);

/* Packets. */
vorpa_packet *vorpa_packet_new(vorpa_packet *area, const vorpa_handle *h);
int vorpa_packet_send(vorpa_handle *h, vorpa_packet *packet);
/* With `area` NULL the packet is received into a local area and dropped. */
int vorpa_packet_recv(vorpa_handle *h, vorpa_packet *area);
int vorpa_packet_ack(vorpa_handle *h, const vorpa_packet *packet);
int vorpa_packet_nack(vorpa_handle *h, const vorpa_packet *packet);
uint16_t vorpa_crc16(const uint8_t *data, size_t len);
const uint8_t *vorpa_packet_data(const vorpa_packet *packet);
size_t vorpa_packet_data_len(const vorpa_packet *packet);
size_t vorpa_max_payload(const vorpa_handle *h);

/* Payloads of the host's service. */
int vorpa_data_write(vorpa_handle *h, const uint8_t *data, size_t len);
int vorpa_data_write_fixup(vorpa_handle *h, const uint8_t *data, size_t len, vorpa_packet_fixup fixup);
/* Copies at most `max` bytes of the next payload; `out_len` may be NULL. */
int vorpa_data_read(vorpa_handle *h, uint8_t *out, size_t max, size_t *out_len);

int vorpa_service_connect(vorpa_handle *h, uint16_t sid);
int vorpa_service_disconnect(vorpa_handle *h);

/*
 * Packing by format letters:
 *   b  1 byte          build: int (a byte value)   scan: uint8_t *  (may be NULL)
 *   h  2 bytes         build: int (16-bit value)   scan: uint16_t * (may be NULL)
 *   w  4 bytes         build: uint32_t             scan: uint32_t * (may be NULL)
 *   l  8 bytes         build: uint64_t             scan: uint64_t * (may be NULL)
 *   s  text padded with zeros to at least 8 bytes, then a zero byte
 *                      build: const char *         scan: const char ** (required)
 *   S  text and a zero byte
 *                      build: const char *         scan: const char ** (required)
 *   0  a zero byte     build: nothing              scan: nothing
 * Both stop with success once the area is used up. `out_len` may be NULL.
 */
int vorpa_data_build(const char *format, uint8_t *area, size_t capacity, size_t *out_len, ...);
int vorpa_data_scan(const char *format, const uint8_t *area, size_t capacity, ...);

/* USB. */
int vorpa_usb_setup(vorpa_handle *h, libusb_device_handle *usb_handle);
int vorpa_usb_read(vorpa_handle *h, uint8_t *buffer, size_t len);
int vorpa_usb_write(vorpa_handle *h, const uint8_t *buffer, size_t len);

/* The CX II framed transport. */
int vorpa_cx2_read(vorpa_handle *h, uint8_t *area, size_t capacity);
int vorpa_cx2_write(vorpa_handle *h, const uint8_t *packet, size_t length);
bool vorpa_cx2_connect(vorpa_handle *h);
bool vorpa_cx2_recv_frame(libusb_device_handle *usb_handle, uint8_t *frame, size_t capacity, unsigned timeout_ms);
bool vorpa_cx2_send_frame(libusb_device_handle *usb_handle, uint8_t *frame);
void vorpa_cx2_handle_frame(vorpa_handle *h, const uint8_t *frame, const uint8_t **payload, size_t *payload_len);
uint16_t vorpa_cx2_sum(const uint8_t *bytes, size_t count);

/* Services. Paths are zero-terminated UTF-8, passed on unchanged. */
int vorpa_device_info(vorpa_handle *h, vorpa_devinfo *info);
int vorpa_attr(vorpa_handle *h, const char *path, vorpa_dir_item *item);
int vorpa_dirlist(vorpa_handle *h, const char *path, vorpa_dir_list **out);
void vorpa_dirlist_free(vorpa_dir_list *list);
int vorpa_dir_create(vorpa_handle *h, const char *path);
int vorpa_dir_delete(vorpa_handle *h, const char *path);
int vorpa_file_delete(vorpa_handle *h, const char *path);
int vorpa_file_copy(vorpa_handle *h, const char *src, const char *dst);
int vorpa_file_move(vorpa_handle *h, const char *src, const char *dst);
/* `count` may be NULL. */
int vorpa_file_read(vorpa_handle *h, const char *path, uint8_t *buffer, size_t size, size_t *count,
                    vorpa_progress_cb callback, void *user);
int vorpa_file_write(vorpa_handle *h, const char *path, const uint8_t *data, size_t size,
                     vorpa_progress_cb callback, void *user);
int vorpa_os_send(vorpa_handle *h, const uint8_t *data, size_t size, vorpa_progress_cb callback, void *user);

#ifdef __cplusplus
}
#endif

#endif
