/* Packing and unpacking request and reply payloads by format letters. */
#include <stdarg.h>
#include <string.h>

#include "vorpa_internal.h"

#define PADDED_TEXT 8 /* an `s` text takes at least this many bytes before its zero */

/* Writes the highest byte first: 0x1234 with width 2 is shifted by 8, then 0, giving 12 34. */
static void put_be(uint8_t *at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) at[i] = (uint8_t)(value >> (8 * (width - 1 - i)));
}

static uint64_t get_be(const uint8_t *at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

/* Zero marks a letter that isn't a number, which the callers use to pick their branch. */
static size_t number_width(char letter) {
    switch (letter) {
    case 'b': return 1;
    case 'h': return 2;
    case 'w': return 4;
    case 'l': return 8;
    default: return 0;
    }
}

/* `out_len` may be NULL and is written only on success; after an error the area may hold the
   fields packed so far. */
int vorpa_data_build(const char *format, uint8_t *area, size_t capacity, size_t *out_len, ...) {
    va_list values;
    va_start(values, out_len);
    size_t at = 0;
    int rc = VORPA_OK;
    for (const char *letter = format; *letter && at < capacity; ++letter) {
        size_t room = capacity - at;
        size_t width = number_width(*letter);
        if (width) {
            /* The argument types must match exactly: `l` reads a uint64_t and `w` a uint32_t,
               while `b` and `h` read an int because smaller integers are promoted in variable
               arguments. A plain 5 passed for `l` is undefined behaviour. */
            uint64_t value = *letter == 'l' ? va_arg(values, uint64_t)
                             : *letter == 'w' ? va_arg(values, uint32_t)
                                              : (uint64_t)va_arg(values, int);
            if (room < width) {
                rc = VORPA_ERR_INVALID;
                break;
            }
            put_be(area + at, value, width);
            at += width;
        } else if (*letter == 's' || *letter == 'S') {
            const char *text = va_arg(values, const char *);
            size_t length = strlen(text);
            size_t field = length + 1;
            if (*letter == 's') {
                /* An `s` asks for at least 10 free bytes, though its shortest field takes 9. */
                if (room < PADDED_TEXT + 2 || room <= length) {
                    rc = VORPA_ERR_INVALID;
                    break;
                }
                /* "abc" takes 9 bytes, three of text and six zeros; a text of 8 or more takes its
                   length plus one. */
                if (length < PADDED_TEXT) field = PADDED_TEXT + 1;
            } else if (room < field) {
                rc = VORPA_ERR_INVALID;
                break;
            }
            /* Zeroing the whole field first supplies both the terminator and the padding. */
            memset(area + at, 0, field);
            memcpy(area + at, text, length);
            at += field;
        } else if (*letter == '0') {
            area[at++] = 0;
        } else {
            rc = VORPA_ERR_INVALID;
            break;
        }
    }
    va_end(values);
    if (rc == VORPA_OK && out_len) *out_len = at;
    return rc;
}

/* Text outputs point into `area` and live no longer than it does. Scanning ends without error when
   the data runs out, leaving the outputs of the remaining letters unset, so callers should give
   them values first. */
int vorpa_data_scan(const char *format, const uint8_t *area, size_t capacity, ...) {
    va_list outputs;
    va_start(outputs, capacity);
    size_t at = 0;
    int rc = VORPA_OK;
    for (const char *letter = format; *letter && at < capacity; ++letter) {
        size_t left = capacity - at;
        size_t width = number_width(*letter);
        if (width) {
            /* A null pointer skips the number but still moves past it; for a text, null is an
               error. */
            void *out = va_arg(outputs, void *);
            if (left < width) {
                rc = VORPA_ERR_INVALID;
                break;
            }
            uint64_t value = get_be(area + at, width);
            if (out) switch (width) {
                case 1: *(uint8_t *)out = (uint8_t)value; break;
                case 2: *(uint16_t *)out = (uint16_t)value; break;
                case 4: *(uint32_t *)out = (uint32_t)value; break;
                default: *(uint64_t *)out = value; break;
                }
            at += width;
        } else if (*letter == 's' || *letter == 'S') {
            const char **out = va_arg(outputs, const char **);
            /* The search is limited to the bytes left, so a text without a terminator is refused. */
            const uint8_t *end = memchr(area + at, 0, left);
            if (!end || !out) {
                rc = VORPA_ERR_INVALID;
                break;
            }
            size_t length = (size_t)(end - (area + at));
            *out = (const char *)(area + at);
            size_t field = length + 1;
            if (*letter == 's' && length < PADDED_TEXT) field = PADDED_TEXT + 1;
            /* Padding may be cut off by the end of the data: "abc" in the last 4 bytes has a field
               of 9, so the position goes to the end. */
            at = field < left ? at + field : capacity;
        } else if (*letter == '0') {
            /* Takes no argument, but the byte must be zero. */
            if (area[at] != 0) {
                rc = VORPA_ERR_INVALID;
                break;
            }
            ++at;
        } else {
            rc = VORPA_ERR_INVALID;
            break;
        }
    }
    va_end(outputs);
    return rc;
}
