/* The connection state and the service packet protocol: packets, payloads and service open/close. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "vorpa_internal.h"

/* The struct itself is sent and received as raw bytes, so padding or a moved field would change
   what travels. These checks stop the build in that case. */
_Static_assert(sizeof(vorpa_packet) == VORPA_PACKET_SIZE, "a packet area is 1460 bytes");
_Static_assert(offsetof(vorpa_packet, data_size) == 12 && offsetof(vorpa_packet, data) == VORPA_PACKET_HEADER,
               "the header fields lie as they travel");

#define MAGIC 0x54FD
#define ACK_BYTE 0x0A
#define HEADER_WORDS 6
#define FIRST_SERVICE_SID 0x8000

/* CRC-16 a byte at a time without a table, starting from 0, which is also the result for no data.
   The bytes 01 00 00 give 0x0100, then 0x0001; in the third step x is 0x11 and the result is
   0x1100 ^ 0x0088 ^ 0x0001 = 0x1189. */
uint16_t vorpa_crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        uint16_t x = crc & 0xFF;
        x ^= (x << 4) & 0xFF;
        crc = (uint16_t)((((uint16_t)data[i] << 8) | (crc >> 8)) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
    }
    return crc;
}

/* Number of bytes under the data checksum. A big packet starts its data with a 4-byte length that
   is covered too, so 1000 bytes of payload count as 1004. */
static size_t covered_count(const vorpa_packet *packet) {
    if (packet->data_size == VORPA_BIG_PACKET) return 4 + vorpa_get32(packet->data);
    return packet->data_size;
}

/* Adds the header bytes modulo 256, leaving out the last one. */
static uint8_t header_sum_of(const vorpa_packet *packet) {
    const uint8_t *bytes = (const uint8_t *)packet;
    uint8_t sum = 0;
    for (int i = 0; i < VORPA_PACKET_HEADER - 1; ++i) sum = (uint8_t)(sum + bytes[i]);
    return sum;
}

/* Gathers the 16-bit header fields so both conversions treat the same set; a new 16-bit field must
   be added here and to HEADER_WORDS. */
static uint16_t *header_word(vorpa_packet *packet, int index) {
    uint16_t *const words[HEADER_WORDS] = {&packet->magic,    &packet->src_addr, &packet->src_sid,
                                           &packet->dst_addr, &packet->dst_sid,  &packet->data_sum};
    return words[index];
}

static void header_to_wire(vorpa_packet *packet) {
    for (int i = 0; i < HEADER_WORDS; ++i) {
        /* The value is read before its own bytes are overwritten in wire order. */
        uint16_t value = *header_word(packet, i);
        vorpa_put16((uint8_t *)header_word(packet, i), value);
    }
}

static void header_from_wire(vorpa_packet *packet) {
    for (int i = 0; i < HEADER_WORDS; ++i) {
        uint16_t *word = header_word(packet, i);
        *word = vorpa_get16((const uint8_t *)word);
    }
}

/* Fills in magic and checksums and returns the number of bytes to send. The header sum comes last
   because it covers the data checksum. Afterwards the header words are in wire order and shouldn't
   be read as numbers until vorpa_wire_unfinish. */
size_t vorpa_wire_finish(vorpa_packet *packet) {
    size_t covered = covered_count(packet);
    packet->magic = MAGIC;
    packet->data_sum = vorpa_crc16(packet->data, covered);
    header_to_wire(packet);
    packet->header_sum = header_sum_of(packet);
    return VORPA_PACKET_HEADER + covered;
}

void vorpa_wire_unfinish(vorpa_packet *packet) { header_from_wire(packet); }

/* Once the size test has passed, the header is left in host order, even when a later test fails. */
int vorpa_wire_check(vorpa_packet *packet, size_t received) {
    if (received < VORPA_PACKET_HEADER) return VORPA_ERR_BAD_PACKET;
    uint8_t sum = header_sum_of(packet);
    header_from_wire(packet);
    if (packet->magic != MAGIC || packet->header_sum != sum) return VORPA_ERR_BAD_PACKET;
    /* Must precede the data checksum: the length comes from the sender and decides how far the CRC
       reads. */
    if (packet->data_size == VORPA_BIG_PACKET && vorpa_get32(packet->data) > VORPA_CX2_MAX_PAYLOAD)
        return VORPA_ERR_BAD_PACKET;
    if (vorpa_crc16(packet->data, covered_count(packet)) != packet->data_sum) return VORPA_ERR_BAD_PACKET;
    return VORPA_OK;
}

/* Builds an answer to the sender's service id. Its own source id tells the kind, with a separate
   one for acknowledging seq 0, and its data names the service id the received packet was meant
   for. */
void vorpa_wire_answer(vorpa_packet *out, const vorpa_handle *h, const vorpa_packet *received, bool nack) {
    vorpa_packet_new(out, h);
    if (nack)
        out->src_sid = VORPA_SID_NACK;
    else
        out->src_sid = received->seq == 0 ? VORPA_SID_ACK_SEQ0 : VORPA_SID_ACK;
    out->dst_sid = received->src_sid;
    out->data_size = 2;
    out->ack_byte = ACK_BYTE;
    out->seq = received->seq;
    vorpa_put16(out->data, received->dst_sid);
}

/* Clears the caller's area and addresses it from the handle's current state. CX II packets carry
   seq 0, since the frames have their own numbering. */
vorpa_packet *vorpa_packet_new(vorpa_packet *area, const vorpa_handle *h) {
    memset(area, 0, sizeof *area);
    area->src_addr = h->host_addr;
    area->src_sid = h->host_sid;
    area->dst_addr = h->dev_addr;
    area->dst_sid = h->dev_sid;
    area->seq = h->is_cx2 ? 0 : h->seq;
    return area;
}

int vorpa_packet_send(vorpa_handle *h, vorpa_packet *packet) {
    size_t length = vorpa_wire_finish(packet);
    int rc = h->is_cx2 ? vorpa_cx2_write(h, (const uint8_t *)packet, length)
                       : vorpa_usb_write(h, (const uint8_t *)packet, length);
    /* Back to host order, so the caller can go on reading or reuse the packet whether or not the
       send worked. */
    vorpa_wire_unfinish(packet);
    return rc;
}

/* NULL is allowed for a caller that just waits for a valid packet; any other area must hold
   VORPA_PACKET_SIZE bytes. */
int vorpa_packet_recv(vorpa_handle *h, vorpa_packet *area) {
    vorpa_packet own;
    if (!area) area = &own;
    size_t received = 0;
    int rc = h->is_cx2 ? vorpa_cx2_read_counted(h, (uint8_t *)area, VORPA_PACKET_SIZE, &received)
                       : vorpa_usb_read_counted(h, (uint8_t *)area, VORPA_PACKET_SIZE, &received);
    if (rc < 0) return rc;
    return vorpa_wire_check(area, received);
}

int vorpa_packet_ack(vorpa_handle *h, const vorpa_packet *packet) {
    vorpa_packet answer;
    vorpa_wire_answer(&answer, h, packet, false);
    return vorpa_packet_send(h, &answer);
}

int vorpa_packet_nack(vorpa_handle *h, const vorpa_packet *packet) {
    vorpa_packet answer;
    vorpa_wire_answer(&answer, h, packet, true);
    return vorpa_packet_send(h, &answer);
}

/* A big packet's payload starts behind its 4-byte length. */
const uint8_t *vorpa_packet_data(const vorpa_packet *packet) {
    return packet->data_size == VORPA_BIG_PACKET ? packet->data + 4 : packet->data;
}

size_t vorpa_packet_data_len(const vorpa_packet *packet) {
    return packet->data_size == VORPA_BIG_PACKET ? vorpa_get32(packet->data) : packet->data_size;
}

size_t vorpa_max_payload(const vorpa_handle *h) {
    return h->is_cx2 ? VORPA_CX2_MAX_PAYLOAD : VORPA_PLAIN_MAX_PAYLOAD;
}

/* A packet for a service id other than the host's while the host waits:
 * one for the close id is acknowledged, any other refused. */
static void answer_foreign(vorpa_handle *h, const vorpa_packet *packet) {
    if (packet->dst_sid == VORPA_SID_CLOSE)
        vorpa_packet_ack(h, packet);
    else
        vorpa_packet_nack(h, packet);
}

/* Sends one packet and, on a plain connection, waits for its acknowledgement. `fixup` runs once
   the data is in place but before the checksums are computed, so its changes are covered by them. */
int vorpa_data_write_fixup(vorpa_handle *h, const uint8_t *data, size_t len, vorpa_packet_fixup fixup) {
    vorpa_packet packet;
    vorpa_packet_new(&packet, h);
    if (len <= VORPA_PLAIN_MAX_PAYLOAD) {
        if (len) memcpy(packet.data, data, len);
        packet.data_size = (uint8_t)len;
    } else if (len <= vorpa_max_payload(h)) {
        vorpa_put32(packet.data, (uint32_t)len);
        memcpy(packet.data + 4, data, len);
        packet.data_size = VORPA_BIG_PACKET;
    } else {
        return VORPA_ERR_INVALID;
    }
    if (fixup) fixup(&packet);
    int rc = vorpa_packet_send(h, &packet);
    if (rc < 0) return rc;
    /* The CX II frame acknowledgement stands in for the packet ACK. */
    if (h->is_cx2) return VORPA_OK;

    /* Packets for the host that are neither ACK nor NACK are passed over and the wait goes on. */
    for (;;) {
        vorpa_packet reply;
        rc = vorpa_packet_recv(h, &reply);
        if (rc < 0) return rc;
        if (reply.dst_sid != h->host_sid) {
            answer_foreign(h, &reply);
            continue;
        }
        if (reply.src_sid == VORPA_SID_ACK || reply.src_sid == VORPA_SID_ACK_SEQ0) {
            /* Runs from 1 to 255 and back to 1, leaving out 0, which has its own acknowledgement
               id. It moves on only after an ACK, so a failed write leaves it as it was. */
            h->seq = h->seq == 255 ? 1 : (uint8_t)(h->seq + 1);
            return VORPA_OK;
        }
        if (reply.src_sid == VORPA_SID_NACK) return VORPA_ERR_BAD_PACKET;
    }
}

int vorpa_data_write(vorpa_handle *h, const uint8_t *data, size_t len) {
    return vorpa_data_write_fixup(h, data, len, NULL);
}

/* Returns the next packet meant for the host, answering others on the way. Data beyond `max` is
   dropped, and `out_len` reports what was copied. */
int vorpa_data_read(vorpa_handle *h, uint8_t *out, size_t max, size_t *out_len) {
    for (;;) {
        vorpa_packet packet;
        int rc = vorpa_packet_recv(h, &packet);
        if (rc < 0) return rc;
        if (packet.dst_sid != h->host_sid) {
            answer_foreign(h, &packet);
            continue;
        }
        /* A CX II packet was already acknowledged by its frame. */
        if (!h->is_cx2) {
            rc = vorpa_packet_ack(h, &packet);
            if (rc < 0) return rc;
        }
        size_t count = vorpa_packet_data_len(&packet);
        if (count > max) count = max;
        if (count) memcpy(out, vorpa_packet_data(&packet), count);
        if (out_len) *out_len = count;
        return VORPA_OK;
    }
}

/* Nothing is sent here; the calculator first sees the service id in the next packet. One service
   can be open at a time. Clearing the queue keeps packets of an earlier service out of the new
   one's reads. */
int vorpa_service_connect(vorpa_handle *h, uint16_t sid) {
    if (h->in_service) return VORPA_ERR_BUSY;
    h->in_service = 1;
    h->dev_sid = sid;
    vorpa_cx2_queue_clear(h);
    return VORPA_OK;
}

static void close_sender(vorpa_packet *packet) { packet->src_sid = VORPA_SID_CLOSE; }

/* Sends the host's service id from the close id. If that fails, the service stays open under the
   same id, so the call can be repeated. */
int vorpa_service_disconnect(vorpa_handle *h) {
    if (!h->in_service) return VORPA_OK;
    uint8_t payload[2];
    vorpa_put16(payload, h->host_sid);
    int rc = vorpa_data_write_fixup(h, payload, sizeof payload, close_sender);
    if (rc < 0) return rc;
    /* With a new id, late packets for the closed service no longer match and go to answer_foreign. */
    h->host_sid = (uint16_t)(h->host_sid + 1);
    h->in_service = 0;
    return VORPA_OK;
}

static int greet(vorpa_handle *h) {
    if (!h->is_cx2) {
        /* The calculator opens with a packet of its own. */
        int rc = vorpa_packet_recv(h, NULL);
        /* One timeout is forgiven; any other error, or a second timeout, ends the greeting. */
        if (rc == VORPA_ERR_TIMEOUT) rc = vorpa_packet_recv(h, NULL);
        if (rc < 0) return rc;
    }
    /* The address packet: no ACK is awaited and seq stays. On a CX II this
     * first send brings the framed connection up. */
    vorpa_packet packet;
    vorpa_packet_new(&packet, h);
    static const uint8_t address[4] = {0x64, 0x01, 0xFF, 0x00};
    memcpy(packet.data, address, sizeof address);
    packet.data_size = sizeof address;
    return vorpa_packet_send(h, &packet);
}

/* Writes `out` only on success. On failure it frees what it allocated, but doesn't close
   `usb_handle`. */
int vorpa_init(vorpa_handle **out, libusb_device_handle *usb_handle, bool is_cx2) {
    vorpa_handle *h = calloc(1, sizeof *h);
    if (!h) return VORPA_ERR_NO_MEMORY;
    if (vorpa_context_ensure() < 0) {
        free(h);
        return VORPA_ERR_LIBUSB;
    }
    h->is_cx2 = is_cx2;
    h->cx2_queue_count = 0;
    int rc = vorpa_usb_setup(h, usb_handle);
    if (rc < 0) {
        free(h);
        return rc;
    }
    /* These must be set before the greeting, because vorpa_packet_new copies them into the address
       packet. */
    h->host_addr = VORPA_HOST_ADDR;
    h->dev_addr = VORPA_DEV_ADDR;
    h->host_sid = 0x4003;
    h->dev_sid = 0x4003;
    h->seq = 1;
    h->in_service = 0;
    h->cx2_connected = 0;
    rc = greet(h);
    if (rc < 0) {
        vorpa_cx2_queue_clear(h);
        libusb_release_interface(usb_handle, 0);
        free(h);
        return rc;
    }
    /* The greeting runs under 0x4003; services start at 0x8000 and go up by one with each
       disconnect. */
    h->host_sid = FIRST_SERVICE_SID;
    *out = h;
    return VORPA_OK;
}

/* Accepts NULL. It sends no close packet, so an open service has to be disconnected beforehand,
   and `usb_handle` isn't closed here. */
void vorpa_free(vorpa_handle *h) {
    if (!h) return;
    vorpa_cx2_queue_clear(h);
    libusb_release_interface(h->usb_handle, 0);
    free(h);
}
