/* A minimal recursive inotify reader: the floor that the benchmarks compare
 * every watcher against. It watches each directory tree named on the command
 * line, never follows symbolic links, adds watches for directories that
 * appear later, and prints one line per event on standard output:
 *
 *   <name> <path>
 *
 * where <name> is one of create, remove, modify, attrib, close-write,
 * moved-from, moved-to, delete-self, move-self, and "overflow" stands alone
 * when the kernel's queue overflowed. The line "ready <ns>" is printed once
 * every initial watch is in place, with the nanoseconds that placing them
 * took, so that the start of this process can be told apart from the walk.
 * Output is flushed after each batch that one read() returns, which is what the
 * kernel hands a reader at once.
 *
 * Paths holding a line feed would break the line format, and after a
 * directory is renamed the directories below it keep their old paths; the
 * benchmarks do neither. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kReadBufferSize = 256 * 1024 };

static const uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                 IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

struct MaskName {
  uint32_t bit;
  const char* name;
};

/* One line per bit that is set, in this order. */
static const struct MaskName kMaskNames[] = {
    {IN_CREATE, "create"},           {IN_DELETE, "remove"},
    {IN_MODIFY, "modify"},           {IN_ATTRIB, "attrib"},
    {IN_CLOSE_WRITE, "close-write"}, {IN_MOVED_FROM, "moved-from"},
    {IN_MOVED_TO, "moved-to"},       {IN_DELETE_SELF, "delete-self"},
    {IN_MOVE_SELF, "move-self"},
};

/* Watch descriptors are small integers handed out in rising order, so a
 * growing array indexed by descriptor maps each to its directory path. */
static char** g_paths;
static size_t g_path_count;
static int g_fd = -1;

static void die(const char* what, const char* path) {
  fprintf(stderr, "inotify_reader: %s: %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void remember(int wd, const char* path) {
  size_t index = (size_t)wd;
  if (index >= g_path_count) {
    size_t count = g_path_count ? g_path_count : 1024;
    while (count <= index) count *= 2;
    char** grown = realloc(g_paths, count * sizeof *grown);
    if (!grown) die("out of memory", path);
    memset(grown + g_path_count, 0, (count - g_path_count) * sizeof *grown);
    g_paths = grown;
    g_path_count = count;
  }
  /* The kernel gives the same descriptor again for a directory that is
   * already watched; its path may have changed through a rename. */
  free(g_paths[index]);
  g_paths[index] = strdup(path);
  if (!g_paths[index]) die("out of memory", path);
}

static void forget(int wd) {
  if (wd >= 0 && (size_t)wd < g_path_count) {
    free(g_paths[wd]);
    g_paths[wd] = NULL;
  }
}

static const char* path_of(int wd) {
  if (wd < 0 || (size_t)wd >= g_path_count) return NULL;
  return g_paths[wd];
}

static int is_directory(const char* path, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return 1;
  if (entry->d_type != DT_UNKNOWN) return 0;
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Watches a directory and everything below it. With report set, every entry
 * found is printed as created: it appeared in a new directory before the
 * directory's own watch existed, and would otherwise go unreported. */
static void add_tree(const char* path, int report) {
  int wd = inotify_add_watch(g_fd, path, kDirMask);
  if (wd < 0) {
    /* The directory may be gone again before its watch could be added. */
    if (errno == ENOENT || errno == ENOTDIR) return;
    die("inotify_add_watch", path);
  }
  remember(wd, path);
  DIR* dir = opendir(path);
  if (!dir) return;
  const struct dirent* entry;
  char child[PATH_MAX];
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    int length = snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
    if (length < 0 || (size_t)length >= sizeof child) continue;
    if (report) printf("create %s\n", child);
    if (is_directory(child, entry)) add_tree(child, report);
  }
  closedir(dir);
}

static void handle(const struct inotify_event* event) {
  if (event->mask & IN_Q_OVERFLOW) {
    puts("overflow");
    return;
  }
  const char* dir = path_of(event->wd);
  if (event->mask & IN_IGNORED) {
    forget(event->wd);
    return;
  }
  if (!dir) return;
  char path[PATH_MAX];
  if (event->len > 0) {
    int length = snprintf(path, sizeof path, "%s/%s", dir, event->name);
    if (length < 0 || (size_t)length >= sizeof path) return;
  } else {
    snprintf(path, sizeof path, "%s", dir);
  }
  for (size_t i = 0; i < sizeof kMaskNames / sizeof kMaskNames[0]; ++i) {
    if (event->mask & kMaskNames[i].bit)
      printf("%s %s\n", kMaskNames[i].name, path);
  }
  if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
    add_tree(path, 1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: inotify_reader <directory>...\n");
    return 2;
  }
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  g_fd = inotify_init1(IN_CLOEXEC);
  if (g_fd < 0) die("inotify_init1", argv[1]);
  struct timespec walk_start, walk_end;
  clock_gettime(CLOCK_MONOTONIC, &walk_start);
  for (int i = 1; i < argc; ++i) add_tree(argv[i], 0);
  clock_gettime(CLOCK_MONOTONIC, &walk_end);
  long long walk_ns =
      (long long)(walk_end.tv_sec - walk_start.tv_sec) * 1000000000LL +
      (walk_end.tv_nsec - walk_start.tv_nsec);
  printf("ready %lld\n", walk_ns);
  fflush(stdout);

  /* Aligned for struct inotify_event, as the kernel writes whole records. */
  static char buffer[kReadBufferSize]
      __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    ssize_t got = read(g_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      die("read", argv[1]);
    }
    for (char* at = buffer; at < buffer + got;) {
      const struct inotify_event* event = (const struct inotify_event*)at;
      handle(event);
      at += sizeof *event + event->len;
    }
    if (fflush(stdout) != 0) return 0; /* The reader of our output has gone. */
  }
}
