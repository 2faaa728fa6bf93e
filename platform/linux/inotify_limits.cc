#include "platform/linux/inotify_limits.h"

#include <fstream>

namespace treewatch {
namespace {

long read_number(const std::string& file) {
  std::ifstream in(file);
  long value = -1;
  in >> value;
  return in ? value : -1;
}

}  // namespace

long inotify_limit(const std::string& which) {
  const long own = read_number("/proc/sys/user/max_inotify_" + which);
  if (own >= 0) return own;
  return read_number("/proc/sys/fs/inotify/max_user_" + which);
}

}  // namespace treewatch
