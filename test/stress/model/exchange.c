/* Swaps two paths with renameat2's RENAME_EXCHANGE, for the model test's
 * writers: Node.js has no call for it, and the C library's wrapper is newer
 * than some that the tests build on. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s a b\n", argv[0]);
    return 2;
  }
  if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2],
              RENAME_EXCHANGE) != 0) {
    fprintf(stderr, "exchange %s %s: %s\n", argv[1], argv[2], strerror(errno));
    return 1;
  }
  return 0;
}
