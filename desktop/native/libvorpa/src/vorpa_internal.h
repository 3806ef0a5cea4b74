#ifndef VORPA_INTERNAL_H
#define VORPA_INTERNAL_H
/* What the core's own files share, and the pure steps that need no USB. */

#include "vorpa/vorpa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORPA_HOST_ADDR 0x6400
#define VORPA_DEV_ADDR 0x6401
#define VORPA_PLAIN_MAX_PAYLOAD 254
#define VORPA_CX2_MAX_PAYLOAD 1440
#define VORPA_USB_TIMEOUT_MS 10000

/* The process's libusb context, created by the first caller: 0 or -4. */
int vorpa_context_ensure(void);
/* vorpa_usb_read that also answers how many bytes arrived. */
int vorpa_usb_read_counted(vorpa_handle *h, uint8_t *buffer, size_t len, size_t *received);
/* A libusb result as a core code: time-out -1, vanished device -5, other failures -4. */
int vorpa_usb_code(int libusb_result);

/* Sets magic and both sums and turns the header big-endian; answers the wire length. */
size_t vorpa_wire_finish(vorpa_packet *packet);
/* Turns the header of a finished packet back into host order. */
void vorpa_wire_unfinish(vorpa_packet *packet);
/* Checks `received` bytes that arrived in the area and turns the header into host order: 0 or -6. */
int vorpa_wire_check(vorpa_packet *packet, size_t received);
/* The ACK (or, with `nack`, the NACK) answering `received`. */
void vorpa_wire_answer(vorpa_packet *out, const vorpa_handle *h, const vorpa_packet *received, bool nack);

/* CX II: vorpa_cx2_read that also answers how many bytes it copied. */
int vorpa_cx2_read_counted(vorpa_handle *h, uint8_t *area, size_t capacity, size_t *copied);
/* Frees every queued CX II payload. */
void vorpa_cx2_queue_clear(vorpa_handle *h);
/* Stores the checksum of a frame whose length field is set. */
void vorpa_cx2_seal(uint8_t *frame);
/* The 12-byte acknowledgement of a received frame, sealed. */
void vorpa_cx2_ack_of(const uint8_t *frame, uint8_t ack[12]);

static inline uint16_t vorpa_get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t vorpa_get32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void vorpa_put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void vorpa_put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

#ifdef __cplusplus
}
#endif

#endif
