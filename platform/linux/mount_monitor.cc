#include "platform/linux/mount_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace treewatch {
namespace {

// The table writes space, tab, newline and backslash in a path as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 +
                                      (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool shallow_first(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::map<std::string, int> parse_mount_points(const std::string& table) {
  std::map<std::string, int> points;
  std::size_t line_start = 0;
  while (line_start < table.size()) {
    std::size_t line_end = table.find('\n', line_start);
    if (line_end == std::string::npos) line_end = table.size();
    const std::string_view line(table.data() + line_start,
                                line_end - line_start);
    line_start = line_end + 1;
    // Fields: id, parent id, device, root, mount point, ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos || at >= line.size()) continue;
    const std::size_t end = line.find(' ', at);
    const std::string_view point =
        line.substr(at, end == std::string_view::npos ? end : end - at);
    if (point.empty()) continue;
    ++points[unescape(point)];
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
