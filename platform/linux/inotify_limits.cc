#include "platform/linux/inotify_limits.h"

#include "platform/linux/kernel_text.h"

namespace treewatch {
namespace {

long read_number(const std::string& file) {
  const std::optional<std::string> text = read_kernel_text(file);
  if (!text) return -1;
  return parse_sysctl_number(*text).value_or(-1);
}

}  // namespace

long inotify_limit(const std::string& which) {
  const long own = read_number("/proc/sys/user/max_inotify_" + which);
  if (own >= 0) return own;
  return read_number("/proc/sys/fs/inotify/max_user_" + which);
}

long inotify_queue_limit() {
  return read_number("/proc/sys/fs/inotify/max_queued_events");
}

}  // namespace treewatch
