/* The calculator's services: device information, files and folders, OS installation. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorpa_internal.h"

/* Sizes of the local buffers that hold both a request and its reply. INFO_AREA serves the device
   information calls and FILE_AREA the short file requests, while TRANSFER_AREA has to hold a whole
   outgoing chunk, lead byte included, for file_write and os_send. */
#define INFO_AREA 253
#define FILE_AREA 254
#define TRANSFER_AREA 1460
/* The 16-bit code that simple_request and file_write take as success: the bytes FF 00, high byte
   first. */
#define REPLY_CODE_DONE 0xFF00
#define CHUNK_LEAD 0x05

/* Opens the service, runs the operation and closes the service whatever came of it. */
#define IN_SERVICE(h, sid, call)                         \
    do {                                                 \
        int open_rc_ = vorpa_service_connect((h), (sid)); \
        if (open_rc_ < 0) return open_rc_;               \
        int rc_ = (call);                                \
        vorpa_service_disconnect(h);                     \
        return rc_;                                      \
    } while (0)

/* Copies a text into a fixed field, cutting it to `room - 1` bytes and always terminating it. With
   room 4, "hello" becomes "hel". */
static void copy_text(char *to, size_t room, const char *from) {
    /* `room` must be at least 1: with 0 the subtraction wraps round and the bound is lost. */
    size_t length = 0;
    while (length < room - 1 && from[length]) ++length;
    memcpy(to, from, length);
    to[length] = 0;
}

/* Sends a one-byte request without reading an answer; the callers read what follows themselves. */
static int send_byte(vorpa_handle *h, uint8_t byte) { return vorpa_data_write(h, &byte, 1); }

/* Sends `count` bytes of a request and reads the reply into `area`, copying at most `max` bytes. */
static int exchange(vorpa_handle *h, const uint8_t *request, size_t count, uint8_t *area, size_t max) {
    /* The write is over before the read begins, so `request` and `area` may be the same buffer, as
       in most callers. The request is then overwritten by the reply. */
    int rc = vorpa_data_write(h, request, count);
    if (rc < 0) return rc;
    return vorpa_data_read(h, area, max, NULL);
}

/* Reads four bytes as two single-byte parts and a big-endian 16-bit part: 05 03 01 02 gives 5, 3
   and 258. */
static vorpa_version version_at(const uint8_t *reply) {
    vorpa_version version = {reply[0], reply[1], vorpa_get16(reply + 2)};
    return version;
}

/* Big-endian, high word first: 00 00 00 01 00 00 00 02 gives 4294967298. */
static uint64_t get64(const uint8_t *p) { return ((uint64_t)vorpa_get32(p) << 32) | vorpa_get32(p + 4); }

/* Picks the fields out of the first reply by fixed offsets; byte 0 is not used. The last byte read
   is 109, so `r` must have at least 110 readable bytes, whatever length really arrived. */
static void take_reply_01(vorpa_devinfo *info, const uint8_t *r) {
    info->free_storage = get64(r + 1);
    info->total_storage = get64(r + 9);
    info->free_ram = get64(r + 17);
    info->total_ram = get64(r + 25);
    info->battery = r[33];
    info->is_charging = r[35];
    info->clock_speed = r[36];
    info->version = version_at(r + 37);
    info->boot1_version = version_at(r + 41);
    info->boot2_version = version_at(r + 45);
    info->run_level = vorpa_get16(r + 53);
    info->lcd.width = vorpa_get16(r + 59);
    info->lcd.height = vorpa_get16(r + 61);
    info->lcd.bpp = r[63];
    info->lcd.sample_mode = r[64];
    info->hw_type = r[65];
    /* The 27 characters are copied without looking for an end, so the terminator is set by hand
       and `id` needs room for 28. */
    memcpy(info->id, r + 83, 27);
    info->id[27] = 0;
}

/* Fills `info` from three requests, 01 to 03, sent one after the other in the same service. A
   failure in a later one returns its code but leaves the fields already taken from earlier replies
   in place. */
static int device_info(vorpa_handle *h, vorpa_devinfo *info) {
    /* Zero-filled, so that fields past a short reply read as 0. */
    uint8_t area[INFO_AREA] = {0};
    uint8_t request = 0x01;
    int rc = exchange(h, &request, 1, area, INFO_AREA);
    if (rc < 0) return rc;
    take_reply_01(info, area);

    request = 0x02;
    rc = exchange(h, &request, 1, area, INFO_AREA);
    if (rc < 0) return rc;
    const char *name = "";
    rc = vorpa_data_scan("bS", area, INFO_AREA, NULL, &name);
    if (rc < 0) return rc;
    /* Copied out before `area` is used again for the next request's reply. */
    copy_text(info->name, sizeof info->name, name);

    request = 0x03;
    rc = exchange(h, &request, 1, area, INFO_AREA);
    if (rc < 0) return rc;
    /* A first text that fills the area leaves the second unscanned. */
    const char *file_extension = "", *os_extension = "";
    /* The leading b takes NULL because the first byte of the reply is not wanted; the two texts
       follow it. */
    rc = vorpa_data_scan("bSS", area, INFO_AREA, NULL, &file_extension, &os_extension);
    if (rc < 0) return rc;
    copy_text(info->file_extension, sizeof info->file_extension, file_extension);
    copy_text(info->os_extension, sizeof info->os_extension, os_extension);
    return VORPA_OK;
}

int vorpa_device_info(vorpa_handle *h, vorpa_devinfo *info) {
    IN_SERVICE(h, VORPA_SID_DEVICE_INFO, device_info(h, info));
}

/* Asks for size, date and type of one path. `item` is written only after the reply has been
   accepted and scanned, so it stays as it was on any failure. */
static int attr(vorpa_handle *h, const char *path, vorpa_dir_item *item) {
    uint8_t area[FILE_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build("hs0", area, FILE_AREA, &length, 0x2001, path);
    if (rc < 0) return rc;
    rc = exchange(h, area, length, area, FILE_AREA);
    if (rc < 0) return rc;
    /* A good reply repeats the high byte of the request, 0x20 from 0x2001; anything else is
       reported as a missing path. */
    if (area[0] != 0x20) return VORPA_ERR_NOT_FOUND;
    uint32_t size = 0, date = 0;
    uint8_t type = 0;
    rc = vorpa_data_scan("bwwb0", area, FILE_AREA, NULL, &size, &date, &type);
    if (rc < 0) return rc;
    /* The name is the path the caller passed, cut to the field, not something read from the reply. */
    copy_text(item->name, sizeof item->name, path);
    item->size = size;
    item->date = date;
    item->type = type;
    return VORPA_OK;
}

int vorpa_attr(vorpa_handle *h, const char *path, vorpa_dir_item *item) {
    IN_SERVICE(h, VORPA_SID_FILE, attr(h, path, item));
}

/* Fetches one entry per 0x0E request until a reply starts with FF, appending each to the list. The
   list is passed by double pointer because growing may move it; on failure `*list` still points to
   a valid block, which dirlist frees. */
static int list_entries(vorpa_handle *h, vorpa_dir_list **list) {
    uint8_t entry[FILE_AREA] = {0};
    for (;;) {
        int rc = send_byte(h, 0x0E);
        if (rc < 0) return rc;
        rc = vorpa_data_read(h, entry, FILE_AREA, NULL);
        if (rc < 0) return rc;
        /* The end mark is tested before scanning, since such a reply holds no entry. */
        if (entry[0] == 0xFF) return VORPA_OK;
        /* Fields past a name that fills the area are not scanned. */
        const char *name = "";
        uint32_t size = 0, date = 0;
        uint8_t type = 0;
        /* The two NULLs skip the leading 16-bit value and the byte before the name. */
        rc = vorpa_data_scan("hbswwb0", entry, FILE_AREA, NULL, NULL, &name, &size, &date, &type);
        if (rc < 0) return rc;
        uint64_t count = (*list)->count;
        /* The header and all items share one block, so it is resized to the header plus `count +
           1` items: with 2 entries present, room for 3. The result goes to a separate variable
           because a failed realloc returns NULL and leaves the old block allocated. */
        vorpa_dir_list *grown = realloc(*list, sizeof **list + (count + 1) * sizeof(vorpa_dir_item));
        if (!grown) return VORPA_ERR_NO_MEMORY;
        *list = grown;
        vorpa_dir_item *item = &grown->items[count];
        /* realloc does not clear the added bytes, so the new item is zeroed before its fields are
           set. */
        memset(item, 0, sizeof *item);
        copy_text(item->name, sizeof item->name, name);
        item->size = size;
        item->date = date;
        item->type = type;
        /* Raised last, so the count covers completely filled items only. */
        grown->count = count + 1;
    }
}

/* Opens a listing with 0x0D, collects the entries and closes it with 0x0F. `*out` is set only on
   full success; the caller then owns the list and releases it with vorpa_dirlist_free. A folder
   without entries gives a list whose count is 0, not NULL. */
static int dirlist(vorpa_handle *h, const char *path, vorpa_dir_list **out) {
    uint8_t area[FILE_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build("bs0", area, FILE_AREA, &length, 0x0D, path);
    if (rc < 0) return rc;
    /* Only two bytes are taken: the second is the status that decides whether the listing can
       start. */
    rc = exchange(h, area, length, area, 2);
    if (rc < 0) return rc;
    uint8_t status = 0;
    rc = vorpa_data_scan("bb", area, FILE_AREA, NULL, &status);
    if (rc < 0) return rc;
    if (status == 0x0A) return VORPA_ERR_NOT_FOUND;
    if (status == 0x0F) return VORPA_ERR_INVALID;

    /* Zeroed, so the count starts at 0 and list_entries can append at once. */
    vorpa_dir_list *list = calloc(1, sizeof *list);
    if (!list) return VORPA_ERR_NO_MEMORY;
    rc = list_entries(h, &list);
    if (rc == VORPA_OK) {
        /* The closing reply's value says nothing. */
        area[0] = 0x0F;
        rc = exchange(h, area, 1, area, 2);
    }
    /* Catches both a failed entry loop and a failed closing exchange, so a list that was read
       completely is still dropped if the closing fails. */
    if (rc < 0) {
        vorpa_dirlist_free(list);
        return rc;
    }
    *out = list;
    return VORPA_OK;
}

int vorpa_dirlist(vorpa_handle *h, const char *path, vorpa_dir_list **out) {
    IN_SERVICE(h, VORPA_SID_FILE, dirlist(h, path, out));
}

/* One free is enough, as the items lie in the same block as the header; NULL is accepted. */
void vorpa_dirlist_free(vorpa_dir_list *list) { free(list); }

/* One request answered by a 16-bit reply code; `refusal` is what any code but done gives,
 * or 0 to report the calculator's code itself. */
static int simple_request(vorpa_handle *h, uint8_t *area, size_t length, int refusal) {
    /* `area` carries the request in and the reply out. It must be FILE_AREA bytes long, because
       the scan below is given that size rather than `length`. */
    int rc = exchange(h, area, length, area, 2);
    if (rc < 0) return rc;
    uint16_t code = 0;
    rc = vorpa_data_scan("h", area, FILE_AREA, &code);
    if (rc < 0) return rc;
    if (code == REPLY_CODE_DONE) return VORPA_OK;
    /* With refusal 0 the caller can tell refusals apart by code; with a fixed refusal every code
       but FF 00 gives the same error. */
    return refusal ? refusal : VORPA_REFUSED(code);
}

/* `format` decides how the path is closed off: "hs" for the folder requests, "hs0" for deleting a
   file. The request must come first and the path second to match it. */
static int path_request(vorpa_handle *h, const char *format, int request, const char *path, int refusal) {
    uint8_t area[FILE_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build(format, area, FILE_AREA, &length, request, path);
    if (rc < 0) return rc;
    return simple_request(h, area, length, refusal);
}

/* Both paths must fit into FILE_AREA together with the request code. Refusals come back as
   VORPA_REFUSED with the calculator's own code. */
static int two_path_request(vorpa_handle *h, int request, const char *src, const char *dst) {
    uint8_t area[FILE_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build("hss0", area, FILE_AREA, &length, request, src, dst);
    if (rc < 0) return rc;
    return simple_request(h, area, length, 0);
}

int vorpa_dir_create(vorpa_handle *h, const char *path) {
    /* Any reply but done is reported as VORPA_ERR_EXISTS, and the code itself is dropped. */
    IN_SERVICE(h, VORPA_SID_FILE, path_request(h, "hs", 0x0A03, path, VORPA_ERR_EXISTS));
}

int vorpa_dir_delete(vorpa_handle *h, const char *path) {
    IN_SERVICE(h, VORPA_SID_FILE, path_request(h, "hs", 0x0B03, path, VORPA_ERR_NOT_FOUND));
}

int vorpa_file_delete(vorpa_handle *h, const char *path) {
    IN_SERVICE(h, VORPA_SID_FILE, path_request(h, "hs0", 0x0901, path, VORPA_ERR_EXISTS));
}

int vorpa_file_copy(vorpa_handle *h, const char *src, const char *dst) {
    IN_SERVICE(h, VORPA_SID_FILE, two_path_request(h, 0x0C01, src, dst));
}

int vorpa_file_move(vorpa_handle *h, const char *src, const char *dst) {
    IN_SERVICE(h, VORPA_SID_FILE, two_path_request(h, 0x2101, src, dst));
}

/* Asks for the file, learns its size from the reply, tells the calculator to start with 0x04 and
   then takes data payloads into `buffer`. `count` may be null; otherwise it is reset once the
   transfer has started and grows with each payload. `callback` is called unchecked, so it must not
   be null. */
static int file_read(vorpa_handle *h, const char *path, uint8_t *buffer, size_t size, size_t *count,
                     vorpa_progress_cb callback, void *user) {
    uint8_t area[VORPA_CX2_MAX_PAYLOAD] = {0};
    /* Depends on the connection and must not exceed VORPA_CX2_MAX_PAYLOAD, the size of `area`. */
    const size_t capacity = vorpa_max_payload(h);
    size_t length;
    int rc = vorpa_data_build("hs", area, capacity, &length, 0x0701, path);
    if (rc < 0) return rc;
    rc = exchange(h, area, length, area, capacity);
    if (rc < 0) return rc;
    uint16_t code = 0;
    uint32_t file_size = 0;
    /* The nine 0 items step over the part between the code and the file size and take no
       arguments. */
    rc = vorpa_data_scan("h000000000w", area, capacity, &code, &file_size);
    if (rc < 0) return rc;
    if (code != 0x0301) return VORPA_ERR_NOT_FOUND;
    rc = send_byte(h, 0x04);
    if (rc < 0) return rc;
    if (count) *count = 0;

    size_t left = file_size;
    size_t room = size;
    while (left > 0) {
        /* One byte more than the data wanted, for the lead byte. With a capacity of 254 and a
           600-byte file the reads ask for 254, 254 and 95 bytes, which carry 253, 253 and 94 of
           data. */
        size_t want = (left < capacity - 1 ? left : capacity - 1) + 1;
        size_t got;
        rc = vorpa_data_read(h, area, want, &got);
        if (rc < 0) return rc;
        /* Every data payload starts with a lead byte; one without it is not data. */
        if (got == 0) return VORPA_ERR_BAD_PACKET;
        size_t data = got - 1;
        /* The calculator sends whole payloads however small the buffer is, so the copy is cut to
           the room that remains. */
        size_t taken = data < room ? data : room;
        if (taken) memcpy(buffer, area + 1, taken);
        if (count) *count += taken;
        room -= taken;
        if (room == 0) return VORPA_OK;
        left -= data;
        buffer += data;
        callback(room, user);
    }
    static const uint8_t done[2] = {0xFF, 0x00};
    return vorpa_data_write(h, done, sizeof done);
}

int vorpa_file_read(vorpa_handle *h, const char *path, uint8_t *buffer, size_t size, size_t *count,
                    vorpa_progress_cb callback, void *user) {
    IN_SERVICE(h, VORPA_SID_FILE, file_read(h, path, buffer, size, count, callback, user));
}

/* Sends `data` as chunks behind the lead byte, reporting the bytes left after each.
 * `after_chunk` runs after every chunk's report; a failure of it ends the transfer. */
typedef int (*chunk_step)(vorpa_handle *h, uint8_t *area, size_t chunk_number, size_t left);

/* Shared by file_write and os_send. `area` must hold a full payload of vorpa_max_payload bytes,
   and `callback` must not be null. Either step may be NULL; after_send runs before the progress
   report and after_report behind it, so a chunk refused in after_send is never reported as sent. A
   size of 0 sends nothing. */
static int send_chunks(vorpa_handle *h, uint8_t *area, const uint8_t *data, size_t size,
                       vorpa_progress_cb callback, void *user, chunk_step after_send, chunk_step after_report) {
    /* The lead byte takes one byte of each payload. At a maximum of 254, 600 bytes go out as 253,
       253 and 94, with 347, 94 and 0 reported as left. */
    const size_t chunk_room = vorpa_max_payload(h) - 1;
    size_t left = size;
    for (size_t number = 1; left > 0; ++number) {
        size_t chunk = left < chunk_room ? left : chunk_room;
        /* Set again for every chunk, because after_send may have read a reply over it. */
        area[0] = CHUNK_LEAD;
        memcpy(area + 1, data, chunk);
        int rc = vorpa_data_write(h, area, chunk + 1);
        if (rc < 0) return rc;
        if (after_send) {
            /* `left` is not reduced yet, so the chunk just sent is subtracted here. */
            rc = after_send(h, area, number, left - chunk);
            if (rc < 0) return rc;
        }
        data += chunk;
        left -= chunk;
        callback(left, user);
        if (after_report) {
            rc = after_report(h, area, number, left);
            if (rc < 0) return rc;
        }
    }
    return VORPA_OK;
}

/* Announces path and size, waits for the go-ahead, sends the chunks and reads a closing code. With
   size 0 it goes straight from the go-ahead to the closing code. */
static int file_write(vorpa_handle *h, const char *path, const uint8_t *data, size_t size,
                      vorpa_progress_cb callback, void *user) {
    uint8_t area[TRANSFER_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build("hsw", area, TRANSFER_AREA, &length, 0x0301, path, (uint32_t)size);
    if (rc < 0) return rc;
    rc = exchange(h, area, length, area, TRANSFER_AREA);
    if (rc < 0) return rc;
    /* 0x04 is the go-ahead; without it no data is sent. */
    if (area[0] != 0x04) return VORPA_ERR_INVALID;
    rc = send_chunks(h, area, data, size, callback, user, NULL, NULL);
    if (rc < 0) return rc;
    rc = vorpa_data_read(h, area, TRANSFER_AREA, NULL);
    if (rc < 0) return rc;
    uint16_t code = 0;
    rc = vorpa_data_scan("h", area, TRANSFER_AREA, &code);
    if (rc < 0) return rc;
    return code == REPLY_CODE_DONE ? VORPA_OK : VORPA_ERR_NOT_FOUND;
}

int vorpa_file_write(vorpa_handle *h, const char *path, const uint8_t *data, size_t size,
                     vorpa_progress_cb callback, void *user) {
    IN_SERVICE(h, VORPA_SID_FILE, file_write(h, path, data, size, callback, user));
}

/* After the first chunk of an image the calculator says whether it goes on. */
static int os_first_chunk_reply(vorpa_handle *h, uint8_t *area, size_t number, size_t left) {
    (void)left;
    /* Only the first chunk is answered; reading after a later one would wait for a reply that this
       exchange does not expect. */
    if (number != 1) return VORPA_OK;
    int rc = vorpa_data_read(h, area, 2, NULL);
    if (rc < 0) return rc;
    /* FF 00 and 04 00 both mean go on. FF 01, for example, ends the transfer with
       VORPA_ERR_OS_SEND. */
    bool goes_on = (area[0] == 0xFF || area[0] == 0x04) && area[1] == 0x00;
    return goes_on ? VORPA_OK : VORPA_ERR_OS_SEND;
}

/* A CX II calculator may speak up while the image travels; FF xx refuses it. */
static int os_calculator_messages(vorpa_handle *h, uint8_t *area, size_t number, size_t left) {
    (void)area;
    (void)number;
    /* Reads only while something is queued, so a silent calculator does not hold up the transfer. */
    while (h->cx2_queue_count > 0) {
        uint8_t message[TRANSFER_AREA] = {0};
        int rc = vorpa_data_read(h, message, TRANSFER_AREA, NULL);
        if (rc < 0) return rc;
        /* FF 00 is no refusal and is passed over without a log line; this test has to come before
           the one for FF below. */
        if (message[0] == 0xFF && message[1] == 0x00) continue;
        fprintf(stderr, "libvorpa: OS send, at %zu bytes left: the calculator said %02x %02x %02x %02x\n", left,
                message[0], message[1], message[2], message[3]);
        /* The second byte becomes the low byte of the code: FF 07 is reported as
           VORPA_REFUSED(0xFF07). Messages that start otherwise are only logged. */
        if (message[0] == 0xFF) return VORPA_REFUSED(0xFF00 | message[1]);
    }
    return VORPA_OK;
}

/* Announces the image size, sends the image once 0x04 comes back, then follows the installation
   until it reaches 100. */
static int os_send(vorpa_handle *h, const uint8_t *data, size_t size, vorpa_progress_cb callback, void *user) {
    uint8_t area[TRANSFER_AREA] = {0};
    size_t length;
    int rc = vorpa_data_build("bw", area, TRANSFER_AREA, &length, 0x03, (uint32_t)size);
    if (rc < 0) return rc;
    rc = exchange(h, area, length, area, TRANSFER_AREA);
    if (rc < 0) return rc;
    if (area[0] != 0x04) return VORPA_ERR_OS_SEND;
    /* The first-chunk reply is read on every model, while the message queue is looked at on CX II
       only. */
    rc = send_chunks(h, area, data, size, callback, user, os_first_chunk_reply,
                     h->is_cx2 ? os_calculator_messages : NULL);
    if (rc < 0) return rc;
    /* Progress reports until the calculator says it is done. */
    for (;;) {
        rc = vorpa_data_read(h, area, TRANSFER_AREA, NULL);
        if (rc < 0) return rc;
        /* On a CX II, FF 00 is skipped here as it is during the transfer. On other models it falls
           through to the next test and counts as a failure. */
        if (h->is_cx2 && area[0] == 0xFF && area[1] == 0x00) continue;
        if (area[0] == 0xFF) return VORPA_ERR_OS_SEND;
        /* The second byte is the progress: 40 reads on, 100 ends the call. The FF test comes
           first, so a refusal with a high second byte is not taken for completion. */
        if (area[1] >= 100) return VORPA_OK;
    }
}

int vorpa_os_send(vorpa_handle *h, const uint8_t *data, size_t size, vorpa_progress_cb callback, void *user) {
    IN_SERVICE(h, VORPA_SID_OS_INSTALL, os_send(h, data, size, callback, user));
}
