#ifndef CALCSIM_OPEN_INTERPOSER_H
#define CALCSIM_OPEN_INTERPOSER_H
/* The contract between the testbed and the open() interposer: opening a path P
 * under /dev fails with EACCES while the file $UMOCKDEV_DIR/<DIR>P exists. Root
 * ignores file modes, so a refused open has to be made up. */

#define CALCSIM_OPEN_INTERPOSER_FILE "libcalcsim_open.so"
#define CALCSIM_OPEN_INTERPOSER_DIR "calcsim-denied"
/* A symbol the interposer exports, so the testbed can tell it is loaded. */
#define CALCSIM_OPEN_INTERPOSER_MARK "calcsim_open_interposer_mark"

#endif
