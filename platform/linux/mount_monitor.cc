#include "platform/linux/mount_monitor.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/blind_mounts.h"
#include "platform/linux/kernel_text.h"
#include "platform/unique_handle.h"

namespace treewatch {
namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

bool shallow_first(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The process's one open of the mount table, and who hears of its changes.
class TableWatch {
 public:
  // Never destroyed: a monitor may still be released on some thread while
  // the process exits. It holds nothing while no monitor does.
  static TableWatch& get() {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    static TableWatch* const watch = new TableWatch();
    return *watch;
  }

  // All below: under mutex.
  std::mutex mutex;
  UniqueFd fd;
  int users = 0;
  std::uint64_t generation = 0;
  std::vector<std::pair<const MountMonitor*, std::function<void()>>> wakes;

 private:
  TableWatch() {
    // A forked child must not poll its parent's open of the table: the
    // condition it used up there would be lost to the parent. No monitor
    // of the parent runs in the child.
    pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                   [] {
                     TableWatch& watch = get();
                     watch.fd.reset();
                     watch.users = 0;
                     watch.wakes.clear();
                     ++watch.generation;
                     watch.mutex.unlock();
                   });
  }
};

std::optional<std::map<std::string, int>> load_points() {
  const std::optional<std::string> text = read_kernel_text(kMountTable);
  if (!text) return std::nullopt;
  return parse_mount_points(*text);
}

}  // namespace

std::map<std::string, int> parse_mount_points(const std::string& table) {
  std::map<std::string, int> points;
  for (const MountEntry& mount : parse_mount_entries(table)) {
    ++points[mount.point];
  }
  return points;
}

MountMonitor::~MountMonitor() {
  if (!joined_) return;
  TableWatch& watch = TableWatch::get();
  const std::lock_guard lock(watch.mutex);
  if (generation_ != watch.generation) return;
  std::erase_if(watch.wakes,
                [this](const auto& wake) { return wake.first == this; });
  if (--watch.users == 0) watch.fd.reset();
}

bool MountMonitor::open() {
  if (joined_) return fd_ >= 0;
  TableWatch& watch = TableWatch::get();
  {
    const std::lock_guard lock(watch.mutex);
    // A fresh open shows no condition until the table next changes.
    if (!watch.fd) watch.fd.reset(::open(kMountTable, O_RDONLY | O_CLOEXEC));
    if (!watch.fd) return false;
    ++watch.users;
    joined_ = true;
    fd_ = watch.fd.get();
    generation_ = watch.generation;
  }
  // Taken after joining, so that any change from here on shows on the
  // shared descriptor; one in between is seen twice, which changes nothing.
  std::optional<std::map<std::string, int>> points = load_points();
  if (!points) {
    fd_ = -1;
    return false;
  }
  points_ = std::move(*points);
  return true;
}

MountMonitor::Changes MountMonitor::read() {
  Changes changes;
  if (fd_ < 0) return changes;
  std::optional<std::map<std::string, int>> now = load_points();
  if (!now) return changes;
  for (const auto& [point, count] : *now) {
    const auto it = points_.find(point);
    const int before = it == points_.end() ? 0 : it->second;
    if (count > before) changes.mounted.push_back(point);
    if (count < before) changes.unmounted.push_back(point);
  }
  for (const auto& [point, count] : points_) {
    if (now->count(point) == 0) changes.unmounted.push_back(point);
  }
  std::sort(changes.mounted.begin(), changes.mounted.end(), shallow_first);
  std::sort(changes.unmounted.begin(), changes.unmounted.end(), shallow_first);
  points_ = std::move(*now);
  return changes;
}

void MountMonitor::set_wake(std::function<void()> wake) {
  TableWatch& watch = TableWatch::get();
  const std::lock_guard lock(watch.mutex);
  if (!joined_ || generation_ != watch.generation) return;
  std::erase_if(watch.wakes,
                [this](const auto& entry) { return entry.first == this; });
  if (wake) watch.wakes.emplace_back(this, std::move(wake));
}

void mount_table_changed() noexcept {
  TableWatch& watch = TableWatch::get();
  // Under the lock, so that no call comes after set_wake({}).
  const std::lock_guard lock(watch.mutex);
  for (const auto& [monitor, wake] : watch.wakes) wake();
}

}  // namespace treewatch
