#!/usr/bin/env bash
# Captures the kernel's own text that the platform layer's parsers are
# tested against (test/cpp/platform/kernel_output/): an inotify
# descriptor's fdinfo with watch numbers past 0xf and 0xff, one without
# watches, a mount table with escaped names and optional fields, and
# /proc/sys numbers. Limits are set and mounts made only in user and mount
# namespaces of this script's own; nothing outside them changes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=test/cpp/platform/kernel_output
work=/tmp/treewatch-capture
rm -rf "$work"
mkdir -p "$work/watched" "$out"
trap 'rm -rf "$work"' EXIT

# 300 watches, masks by number modulo 4, then all removed but a few.
cat >"$work/fdinfo.c" <<'C'
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
static void dump(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* f = fopen(path, "r");
  for (int c; f && (c = fgetc(f)) != EOF;) putchar(c);
  if (f) fclose(f);
}
int main(int argc, char** argv) {
  static const int keep[] = {1, 9, 10, 15, 16, 26, 255, 256, 257, 300};
  const unsigned anchor = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_MOVE_SELF;
  const unsigned masks[4] = {
      anchor | IN_DONT_FOLLOW | IN_ONLYDIR,
      anchor | IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW | IN_ONLYDIR |
          IN_EXCL_UNLINK | IN_MASK_ADD,
      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONESHOT,
      IN_ALL_EVENTS};
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return 1;
  if (argc < 2) {
    dump(fd);
    return 0;
  }
  char path[4096];
  for (int i = 1; i <= 300; i++) {
    snprintf(path, sizeof path, "%s/d%d", argv[1], i);
    mkdir(path, 0755);
    if (inotify_add_watch(fd, path, masks[i % 4]) != i) return 1;
  }
  for (int i = 1; i <= 300; i++) {
    int kept = 0;
    for (unsigned k = 0; k < sizeof keep / sizeof *keep; k++) kept |= keep[k] == i;
    if (!kept) inotify_rm_watch(fd, i);
  }
  dump(fd);
  return 0;
}
C
cc -O1 -o "$work/fdinfo" "$work/fdinfo.c"
"$work/fdinfo" "$work/watched" >"$out/inotify_fdinfo_watches.txt"
"$work/fdinfo" >"$out/inotify_fdinfo_empty.txt"

# Mount points with a space, a tab, a backslash and a line feed; two mounts
# at one point; a bind mount of a subdirectory; shared and slave mounts.
unshare --user --map-root-user --mount --propagation private bash -c '
  set -e
  b=$1/t
  mkdir -p "$b"
  mount -t tmpfs -o size=1m none "$b"
  mount --make-shared "$b"
  mkdir -p "$b/a b" "$b/tab	x" "$b/back\\slash" "$b/nl
line" "$b/sub dir/inner" "$b/bind target" "$b/slave"
  mount -t tmpfs -o size=1m none "$b/a b"
  mount -t tmpfs -o size=1m none "$b/a b"
  mount -t tmpfs -o size=1m none "$b/tab	x"
  mount -t tmpfs -o size=1m none "$b/back\\slash"
  mount -t tmpfs -o size=1m none "$b/nl
line"
  mount --bind "$b/sub dir" "$b/bind target"
  mount --bind "$b" "$b/slave"
  mount --make-slave "$b/slave"
  mount --make-shared "$b/slave"
  cat /proc/self/mountinfo
' capture "$work" >"$out/mountinfo_escapes.txt"

cat /proc/sys/fs/inotify/max_queued_events >"$out/max_queued_events.txt"
unshare --user --map-root-user sh -c \
  'echo 300 >/proc/sys/user/max_inotify_watches; cat /proc/sys/user/max_inotify_watches' \
  >"$out/max_inotify_watches_300.txt"
unshare --user --map-root-user sh -c \
  'echo 0 >/proc/sys/user/max_inotify_instances; cat /proc/sys/user/max_inotify_instances' \
  >"$out/max_inotify_instances_0.txt"
echo "captured into $out"
