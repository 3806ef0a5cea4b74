#ifndef CALCSIM_OPEN_INTERPOSER_H
#define CALCSIM_OPEN_INTERPOSER_H
/* The contract between the testbed and the open() interposer. Opening a path P
 * under /dev fails with EACCES while the file $UMOCKDEV_DIR/<DIR>P exists. Root
 * ignores file modes, so a refused open has to be made up. */

#include <sys/ioctl.h>

#define CALCSIM_OPEN_INTERPOSER_FILE "libcalcsim_open.so"
#define CALCSIM_OPEN_INTERPOSER_DIR "calcsim-denied"
/* Closing a device node releases the client's claims and URBs. The kernel does
 * that within close(); umockdev would only notice later, so just before closing
 * a node under /dev/bus/usb the interposer says so with this ioctl. */
#define CALCSIM_IOCTL_CLOSING _IO('U', 0xC5)

/* A symbol the interposer exports, so the testbed can tell it is loaded. */
#define CALCSIM_OPEN_INTERPOSER_MARK "calcsim_open_interposer_mark"

#endif
