/* The CX II framed transport: service packets travel as the data of service-4 frames. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorpa_internal.h"

#define FRAME_HEADER 12
#define EP_IN 0x81
#define EP_OUT 0x01
#define HOST 0xFE
#define CALCULATOR 0x01
#define ACK_BIT 0x80
#define WANTS_ACK 0x01
#define SERVICE_PACKETS 4
#define FOLLOW_UP_TIMEOUT_MS 1000
#define SEND_TIMEOUT_MS 1000

#define CONNECT_RECEIVES 20
#define CONNECT_SECONDS 17
#define CONNECT_TIMEOUT_MS 1500
#define READ_RECEIVES 10
#define READ_TIMEOUT_MS 60000
#define WRITE_SENDS 20
#define ACK_WAIT_FAILURES 3
#define ACK_WAIT_FRAMES 50
#define ACK_WAIT_TIMEOUT_MS 1000

/* Shared by every connection of the process. */
static atomic_ushort frame_counter;

/* Returns the value before the increment, so the first frame of the process is number 0 and 65535
   is followed by 0. */
static uint16_t next_frame_seq(void) { return (uint16_t)atomic_fetch_add(&frame_counter, 1); }

/* The length field counts the 12 header bytes as well as the data. */
static uint16_t frame_length(const uint8_t *frame) { return vorpa_get16(frame + 6); }
static uint16_t frame_seq(const uint8_t *frame) { return vorpa_get16(frame + 8); }

static void say(const char *line) {
    fputs(line, stdout);
    fflush(stdout);
}

/* Ones' complement sum of big-endian 16-bit words: a carry out of the top is added back at the
   bottom. FF FF 00 02 gives 0xFFFF + 2 = 0x10001, which folds to 0x0002. With an odd count the
   last byte is the high half of a word whose low half is zero. */
uint16_t vorpa_cx2_sum(const uint8_t *bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i += 2) {
        uint32_t word = (uint32_t)bytes[i] << 8;
        if (i + 1 < count) word |= bytes[i + 1];
        sum += word;
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)sum;
}

/* The length field must be set before this call, because it decides how many bytes are summed. The
   checksum bytes lie inside that range, so they are zeroed first. Storing the complement makes the
   sum of the whole frame 0xFFFF: a sum of 0x1234 stores 0xEDCB. */
void vorpa_cx2_seal(uint8_t *frame) {
    frame[10] = 0;
    frame[11] = 0;
    vorpa_put16(frame + 10, (uint16_t)~vorpa_cx2_sum(frame, frame_length(frame)));
}

/* Swaps the two address bytes so the answer goes back to the sender, and repeats the frame's
   number so the sender can match it. WANTS_ACK is cleared, or the acknowledgement would ask for
   one itself. Sealing comes last because it covers the other fields. */
void vorpa_cx2_ack_of(const uint8_t *frame, uint8_t ack[12]) {
    ack[0] = frame[0];
    ack[1] = frame[1] | ACK_BIT;
    ack[2] = frame[3];
    ack[3] = frame[2];
    ack[4] = frame[4];
    ack[5] = frame[5] & (uint8_t)~WANTS_ACK;
    vorpa_put16(ack + 6, FRAME_HEADER);
    vorpa_put16(ack + 8, frame_seq(frame));
    vorpa_cx2_seal(ack);
}

/* The handle owns the queued copies. The count ends at zero, so a second call frees nothing. */
void vorpa_cx2_queue_clear(vorpa_handle *h) {
    for (int i = 0; i < h->cx2_queue_count; ++i) {
        free(h->cx2_queue[i]);
        h->cx2_queue[i] = NULL;
    }
    h->cx2_queue_count = 0;
}

/* False covers a timeout, a short transfer, an impossible length and a bad checksum alike; callers
   can't tell them apart. After false the buffer may hold part of a frame. */
bool vorpa_cx2_recv_frame(libusb_device_handle *usb_handle, uint8_t *frame, size_t capacity, unsigned timeout_ms) {
    if (capacity < FRAME_HEADER) return false;
    memset(frame, 0, FRAME_HEADER);
    int got = 0;
    if (libusb_bulk_transfer(usb_handle, EP_IN, frame, (int)capacity, &got, timeout_ms) < 0 || got < FRAME_HEADER)
        return false;
    /* The length comes from the device, so it is held between the header size and the buffer size
       before it steers further reads. */
    size_t length = frame_length(frame);
    if (length < FRAME_HEADER || length > capacity) return false;
    /* A frame longer than one transfer comes in follow-up reads. */
    while ((size_t)got < length) {
        int more = 0;
        /* Asks for just the missing bytes: with 1024 of 1472 received, the next read is for 448
           and lands right behind them. */
        if (libusb_bulk_transfer(usb_handle, EP_IN, frame + got, (int)(length - (size_t)got), &more,
                                 FOLLOW_UP_TIMEOUT_MS) < 0)
            return false;
        got += more;
    }
    return vorpa_cx2_sum(frame, length) == 0xFFFF;
}

/* Seals the frame on each call, which also works for a resend because the old checksum is zeroed
   first. A partly sent frame counts as failure. */
bool vorpa_cx2_send_frame(libusb_device_handle *usb_handle, uint8_t *frame) {
    int length = frame_length(frame);
    vorpa_cx2_seal(frame);
    int sent = 0;
    return libusb_bulk_transfer(usb_handle, EP_OUT, frame, length, &sent, SEND_TIMEOUT_MS) == 0 && sent == length;
}

/* A frame the host originates, to the calculator, numbered by the frame counter. */
static void frame_header(uint8_t *frame, uint8_t service, uint8_t flags, size_t length) {
    frame[0] = 0;
    frame[1] = service;
    frame[2] = HOST;
    frame[3] = CALCULATOR;
    frame[4] = 0;
    frame[5] = flags;
    vorpa_put16(frame + 6, (uint16_t)length);
    /* Each header built takes a new number, so a frame that is to be repeated must be resent as it
       is and not built again. */
    vorpa_put16(frame + 8, next_frame_seq());
}

static bool answer(vorpa_handle *h, uint8_t service, const uint8_t *data, size_t count) {
    /* Room for 17 data bytes, the size of the clock reply, which is the longest answer built here;
       `count` must not exceed it. */
    uint8_t frame[FRAME_HEADER + 17];
    frame_header(frame, service, 0, FRAME_HEADER + count);
    memcpy(frame + FRAME_HEADER, data, count);
    return vorpa_cx2_send_frame(h->usb_handle, frame);
}

static void answer_or_say(vorpa_handle *h, uint8_t service, const uint8_t *data, size_t count) {
    if (!answer(h, service, data, count)) say("Failed to send message\n");
}

void vorpa_cx2_handle_frame(vorpa_handle *h, const uint8_t *frame, const uint8_t **payload, size_t *payload_len) {
    /* Destinations 0xFE and 0xFF pass. Acknowledgements stop here and are matched by await_ack
       instead. The outputs stay untouched on this path, so callers set `payload` to NULL
       beforehand. */
    if (frame[3] < HOST || (frame[1] & ACK_BIT)) return;
    /* The acknowledgement goes out before the service's own answer. If it can't be sent, the frame
       is still handled. */
    if (frame[5] & WANTS_ACK) {
        uint8_t ack[FRAME_HEADER];
        vorpa_cx2_ack_of(frame, ack);
        if (!vorpa_cx2_send_frame(h->usb_handle, ack)) say("Failed to ack\n");
    }
    uint8_t service = frame[1] & (uint8_t)~ACK_BIT;
    size_t length = frame_length(frame);
    /* The 0 for an empty frame can't pass for a real first byte, since each case that tests it
       also demands at least 13 bytes of length. */
    uint8_t first = length > FRAME_HEADER ? frame[FRAME_HEADER] : 0;
    switch (service) {
    case 1:
        /* 77 bytes are the header and 65 of data. The hello is sent twice, the second time only if
           the first went out. */
        if (length >= 77 && first == 0) {
            static const uint8_t hello[1] = {0x80};
            if (!answer(h, 1, hello, sizeof hello))
                say("Failed to send message\n");
            else
                answer_or_say(h, 1, hello, sizeof hello);
            return;
        }
        break;
    case 2:
        if (length >= 13 && first == 0) {
            /* The initializer zeroes the rest, so the 12 bytes after the time travel as zeros. */
            uint8_t clock[17] = {0x80};
            vorpa_put32(clock + 1, (uint32_t)time(NULL));
            answer_or_say(h, 2, clock, sizeof clock);
            /* Sets the flag that ends the loop in vorpa_cx2_connect and lets later calls skip it. */
            h->cx2_connected = 1;
            return;
        }
        break;
    case SERVICE_PACKETS:
        /* Points into the caller's frame without copying, so it must be used before the next
           receive overwrites the buffer. An empty packet gives a non-null pointer and length 0,
           and so still counts as arrived. */
        if (payload) *payload = frame + FRAME_HEADER;
        if (payload_len) *payload_len = length - FRAME_HEADER;
        return;
    case 8:
        if (length == 13 && first == 1) {
            static const uint8_t reply[2] = {0x81, 0x03};
            answer_or_say(h, 8, reply, sizeof reply);
            return;
        }
        break;
    default:
        printf("Unhandled service %02x\n", service);
        fflush(stdout);
        return;
    }
    say("Ignoring packet.\n");
}

/* The calculator leads: the host sends no opening frame, but answers what arrives until the
   service 2 request has been handled. Returns at once when already connected, so reads and writes
   can call it first. */
bool vorpa_cx2_connect(vorpa_handle *h) {
    if (h->cx2_connected) return true;
    uint8_t *frame = malloc(VORPA_CX2_FRAME_SIZE);
    if (!frame) return false;
    time_t start = time(NULL);
    for (int i = 0; i < CONNECT_RECEIVES && !h->cx2_connected; ++i) {
        /* Checked before a receive, so the last one may run past the limit. With a silent device
           the time limit ends the loop after about twelve waits of 1.5 s, before the 20 receives
           are used up. */
        if (time(NULL) - start > CONNECT_SECONDS) break;
        if (vorpa_cx2_recv_frame(h->usb_handle, frame, VORPA_CX2_FRAME_SIZE, CONNECT_TIMEOUT_MS))
            vorpa_cx2_handle_frame(h, frame, NULL, NULL);
    }
    free(frame);
    return h->cx2_connected;
}

/* Bytes beyond `capacity` are dropped, and the return value tells how many were kept. */
static size_t copy_payload(uint8_t *area, size_t capacity, const uint8_t *payload, size_t length) {
    size_t count = length < capacity ? length : capacity;
    if (count) memcpy(area, payload, count);
    return count;
}

/* Packets that await_ack set aside are older than anything still to be received, so they are
   handed out first. `copied` is set only when VORPA_OK is returned. */
int vorpa_cx2_read_counted(vorpa_handle *h, uint8_t *area, size_t capacity, size_t *copied) {
    if (!vorpa_cx2_connect(h)) return VORPA_ERR_BUSY;
    if (h->cx2_queue_count > 0) {
        uint8_t *oldest = h->cx2_queue[0];
        *copied = copy_payload(area, capacity, oldest, (size_t)h->cx2_queue_len[0]);
        free(oldest);
        --h->cx2_queue_count;
        /* Both arrays shift together to keep each packet beside its length. Of three entries the
           count is now 2: entries 1 and 2 move to 0 and 1, and slot 2 is cleared below. */
        memmove(h->cx2_queue, h->cx2_queue + 1, (size_t)h->cx2_queue_count * sizeof h->cx2_queue[0]);
        memmove(h->cx2_queue_len, h->cx2_queue_len + 1, (size_t)h->cx2_queue_count * sizeof h->cx2_queue_len[0]);
        h->cx2_queue[h->cx2_queue_count] = NULL;
        return VORPA_OK;
    }
    uint8_t *frame = malloc(VORPA_CX2_FRAME_SIZE);
    if (!frame) return VORPA_ERR_NO_MEMORY;
    /* Stays the result when no receive brings a service packet, even if all of them timed out. */
    int rc = VORPA_ERR_BAD_PACKET;
    for (int i = 0; i < READ_RECEIVES; ++i) {
        /* A failed receive uses up one of the ten tries, as does a frame of another service. At 60
           s each, a silent device can hold the caller for ten minutes. */
        if (!vorpa_cx2_recv_frame(h->usb_handle, frame, VORPA_CX2_FRAME_SIZE, READ_TIMEOUT_MS)) continue;
        const uint8_t *payload = NULL;
        size_t length = 0;
        vorpa_cx2_handle_frame(h, frame, &payload, &length);
        if (payload) {
            *copied = copy_payload(area, capacity, payload, length);
            rc = VORPA_OK;
            break;
        }
    }
    free(frame);
    return rc;
}

int vorpa_cx2_read(vorpa_handle *h, uint8_t *area, size_t capacity) {
    size_t copied;
    return vorpa_cx2_read_counted(h, area, capacity, &copied);
}

/* Copies the payload because it lies in a buffer that the next receive reuses. When the queue is
   full, the packets already in it are kept and the new one is dropped. */
static void enqueue(vorpa_handle *h, const uint8_t *payload, size_t length) {
    if (h->cx2_queue_count >= VORPA_CX2_QUEUE_MAX) return;
    /* At least one byte is requested, so a null result means failure even for an empty packet. */
    uint8_t *copy = malloc(length ? length : 1);
    if (!copy) return;
    if (length) memcpy(copy, payload, length);
    h->cx2_queue[h->cx2_queue_count] = copy;
    h->cx2_queue_len[h->cx2_queue_count] = (int32_t)length;
    ++h->cx2_queue_count;
}

/* Comparing the number keeps a late acknowledgement of an earlier packet from confirming this one. */
static bool is_ack_of(const uint8_t *frame, uint16_t seq) {
    return frame[3] == HOST && frame[1] == (ACK_BIT | SERVICE_PACKETS) && frame_seq(frame) == seq;
}

/* Handles what arrives until the frame `seq` is acknowledged; service packets
 * that come meanwhile are queued for the reads. */
static bool await_ack(vorpa_handle *h, uint8_t *in, uint16_t seq) {
    /* Failures are totalled, not counted in a row. The separate limit on arrivals ends the wait
       when other frames keep coming without the acknowledgement. */
    int failed = 0, arrived = 0;
    while (failed < ACK_WAIT_FAILURES && arrived < ACK_WAIT_FRAMES) {
        if (!vorpa_cx2_recv_frame(h->usb_handle, in, VORPA_CX2_FRAME_SIZE, ACK_WAIT_TIMEOUT_MS)) {
            ++failed;
            continue;
        }
        ++arrived;
        const uint8_t *payload = NULL;
        size_t length = 0;
        vorpa_cx2_handle_frame(h, in, &payload, &length);
        if (payload) enqueue(h, payload, length);
        if (is_ack_of(in, seq)) return true;
    }
    return false;
}

int vorpa_cx2_write(vorpa_handle *h, const uint8_t *packet, size_t length) {
    if (!vorpa_cx2_connect(h)) return VORPA_ERR_BUSY;
    uint8_t *frame = malloc(FRAME_HEADER + length);
    uint8_t *in = malloc(VORPA_CX2_FRAME_SIZE);
    int rc = VORPA_ERR_BUSY;
    if (!frame || !in) {
        rc = VORPA_ERR_NO_MEMORY;
        goto out;
    }
    frame_header(frame, SERVICE_PACKETS, WANTS_ACK, FRAME_HEADER + length);
    memcpy(frame + FRAME_HEADER, packet, length);
    /* All resends carry this number, so an acknowledgement that arrives late for an earlier send
       still confirms the packet. */
    uint16_t seq = frame_seq(frame);
    for (int sends = 0; sends < WRITE_SENDS; ++sends) {
        if (sends > 0)
            fprintf(stderr, "libvorpa: no ack for packet %u, sending it again (%d)\n", (unsigned)seq, sends);
        /* A failed send ends the attempt with VORPA_ERR_BUSY; a missing acknowledgement is what
           leads to a resend, up to 20 sends in all. */
        if (!vorpa_cx2_send_frame(h->usb_handle, frame)) break;
        if (await_ack(h, in, seq)) {
            rc = VORPA_OK;
            break;
        }
    }
out:
    /* Reached on all paths after the allocations; free accepts the null pointer of one that
       failed. */
    free(frame);
    free(in);
    return rc;
}
