#include "platform/linux/mount_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/linux/blind_mounts.h"

namespace treewatch {
namespace {

bool shallow_first(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::map<std::string, int> parse_mount_points(const std::string& table) {
  std::map<std::string, int> points;
  for (const MountEntry& mount : parse_mount_entries(table)) {
    ++points[mount.point];
  }
  return points;
}

bool MountMonitor::open() {
  fd_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (fd_ && !load(points_)) fd_.reset();
  return static_cast<bool>(fd_);
}

bool MountMonitor::load(std::map<std::string, int>& points) {
  std::string text;
  char chunk[16 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_.get(), chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  points = parse_mount_points(text);
  return true;
}

MountMonitor::Changes MountMonitor::read() {
  Changes changes;
  std::map<std::string, int> now;
  if (!fd_ || !load(now)) return changes;
  for (const auto& [point, count] : now) {
    const auto it = points_.find(point);
    const int before = it == points_.end() ? 0 : it->second;
    if (count > before) changes.mounted.push_back(point);
    if (count < before) changes.unmounted.push_back(point);
  }
  for (const auto& [point, count] : points_) {
    if (now.count(point) == 0) changes.unmounted.push_back(point);
  }
  std::sort(changes.mounted.begin(), changes.mounted.end(), shallow_first);
  std::sort(changes.unmounted.begin(), changes.unmounted.end(), shallow_first);
  points_ = std::move(now);
  return changes;
}

}  // namespace treewatch
