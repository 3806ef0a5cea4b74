/* Loaded with LD_PRELOAD before the umockdev preload: refuses opens of device
 * nodes the testbed has marked, hands every other open on unchanged, and tells
 * the simulated device when one of its nodes is closed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "open_interposer.h"

__attribute__((visibility("default"))) const int calcsim_open_interposer_mark = 1;

/* The descriptors that are open on simulated USB device nodes. */
enum { kTrackedDescriptors = 4096 };
static char usb_node[kTrackedDescriptors];

static int is_usb_node(const char* path) { return path != NULL && strncmp(path, "/dev/bus/usb/", 13) == 0; }

static int opened(const char* path, int fd) {
    if (fd >= 0 && fd < kTrackedDescriptors) __atomic_store_n(&usb_node[fd], is_usb_node(path), __ATOMIC_RELEASE);
    return fd;
}

static int refused(const char* path) {
    if (path == NULL || strncmp(path, "/dev/", 5) != 0) return 0;
    const char* root = getenv("UMOCKDEV_DIR");
    if (root == NULL) return 0;
    char mark[4096];
    int length = snprintf(mark, sizeof mark, "%s/" CALCSIM_OPEN_INTERPOSER_DIR "%s", root, path);
    if (length < 0 || (size_t)length >= sizeof mark) return 0;
    if (faccessat(AT_FDCWD, mark, F_OK, 0) != 0) return 0;
    errno = EACCES;
    return 1;
}

/* The next definition of `name` (the umockdev preload's, or libc's). */
static void* next(void** cache, const char* name) {
    void* symbol = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (symbol != NULL) return symbol;
    symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        fprintf(stderr, "calcsim open interposer: no %s after it\n", name);
        abort();
    }
    __atomic_store_n(cache, symbol, __ATOMIC_RELEASE);
    return symbol;
}

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

/* `parameters` name the path `path` and the flags `flags`; `arguments` pass
 * them on, with the mode read from the variable part. */
#define INTERPOSE_WITH_MODE(name, parameters, arguments)                      \
    __attribute__((visibility("default"))) int name parameters {             \
        static void* real;                                                    \
        va_list rest;                                                         \
        va_start(rest, flags);                                                \
        mode_t mode = mode_argument(flags, rest);                             \
        va_end(rest);                                                         \
        if (refused(path)) return -1;                                         \
        int (*forward) parameters = next(&real, #name);                       \
        return opened(path, forward arguments);                               \
    }

/* The fortified forms take no mode. */
#define INTERPOSE_OPEN_2(name)                                                \
    __attribute__((visibility("default"))) int name(const char* path, int flags) { \
        static void* real;                                                    \
        if (refused(path)) return -1;                                         \
        int (*forward)(const char*, int) = next(&real, #name);                \
        return opened(path, forward(path, flags));                            \
    }

INTERPOSE_WITH_MODE(open, (const char* path, int flags, ...), (path, flags, mode))
INTERPOSE_WITH_MODE(open64, (const char* path, int flags, ...), (path, flags, mode))
INTERPOSE_WITH_MODE(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
INTERPOSE_WITH_MODE(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
INTERPOSE_OPEN_2(__open_2)
INTERPOSE_OPEN_2(__open64_2)

__attribute__((visibility("default"))) int close(int fd) {
    static void* real;
    if (fd >= 0 && fd < kTrackedDescriptors && __atomic_exchange_n(&usb_node[fd], 0, __ATOMIC_ACQ_REL)) {
        int saved = errno;
        ioctl(fd, CALCSIM_IOCTL_CLOSING, NULL);
        errno = saved;
    }
    int (*forward)(int) = next(&real, "close");
    return forward(fd);
}
