#pragma once

// Tells when file systems are mounted or unmounted: the kernel gives no
// inotify event for a mount, but the process's mount table signals a
// priority condition on every change, and reading it again shows which
// mount points came and went.
//
// The condition is kept per open file and is used up by the first poll that
// reports it, so the monitors of a process share one open of the table:
// whichever run loop sees the condition calls mount_table_changed(), which
// wakes every monitor. A descriptor per stream would cost one per watch.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace treewatch {

class MountMonitor {
 public:
  struct Changes {
    std::vector<std::string> mounted;    // a file system more at the point
    std::vector<std::string> unmounted;  // a file system less at the point
  };

  MountMonitor() = default;
  MountMonitor(const MountMonitor&) = delete;
  MountMonitor& operator=(const MountMonitor&) = delete;
  MountMonitor(MountMonitor&&) = delete;
  MountMonitor& operator=(MountMonitor&&) = delete;
  // Any thread. Ends the wake-ups and lets go of the shared descriptor; the
  // last monitor closes it.
  ~MountMonitor();

  // The thread of the stream's run loop, for every member but set_wake.

  // Joins the process's watch of the mount table and takes the table's
  // present state. Returns false when the system has none to watch.
  bool open();
  // The shared descriptor, to wait on for its priority condition; -1 when
  // mounts cannot be followed.
  int fd() const noexcept { return fd_; }
  // Reads the table again; the mount points, shallow ones first.
  Changes read();

  // Any thread. Called by mount_table_changed on whichever thread saw the
  // change; the stream then comes back to read(). An empty function ends
  // the calls: after set_wake({}) returns, wake is never called again.
  void set_wake(std::function<void()> wake);

 private:
  bool joined_ = false;
  int fd_ = -1;
  // The process's generation when the monitor joined: one inherited by a
  // forked child belongs to no watch there.
  std::uint64_t generation_ = 0;
  std::map<std::string, int> points_;  // mount point to mounts stacked there
};

// Any thread. The shared descriptor showed its priority condition: every
// monitor with a wake function is woken, the caller's own among them.
void mount_table_changed() noexcept;

// The mount points of a mount table's text (the fifth field of each line,
// its octal escapes undone), each with the number of mounts stacked there.
std::map<std::string, int> parse_mount_points(const std::string& table);

}  // namespace treewatch
