#include "platform/linux/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/inotify_limits.h"

namespace treewatch {

void say_watch_limit(const std::string& path) {
  const long limit = inotify_limit("watches");
  const long suggested = std::max(524288L, limit * 4);
  std::fprintf(stderr,
               "treewatch: cannot watch %s: the inotify watch limit "
               "fs.inotify.max_user_watches (%ld) is reached; what it leaves "
               "out is watched once watches are free, or raise it, for "
               "example with: sysctl fs.inotify.max_user_watches=%ld\n",
               path.c_str(), limit, suggested);
}

void say_unreadable(const std::string& path, int error) {
  std::fprintf(stderr,
               "treewatch: cannot watch %s: %s; it is watched as soon as it "
               "can be read\n",
               path.c_str(), std::strerror(error));
}

void say_out_of_descriptors(const std::string& path, int error) {
  std::fprintf(stderr,
               "treewatch: cannot watch %s: %s; trying again until it is "
               "watched\n",
               path.c_str(), std::strerror(error));
}

}  // namespace treewatch
