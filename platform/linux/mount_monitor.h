#pragma once

// Tells when file systems are mounted or unmounted: the kernel gives no
// inotify event for a mount, but the process's mount table signals a
// priority condition on every change, and reading it again shows which
// mount points came and went.
#include <map>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace treewatch {

class MountMonitor {
 public:
  struct Changes {
    std::vector<std::string> mounted;    // a file system more at the point
    std::vector<std::string> unmounted;  // a file system less at the point
  };

  // The thread of the stream's run loop, for every member.

  // Opens the mount table and takes its present state. Returns false when
  // the system has none to watch.
  bool open();
  int fd() const noexcept { return fd_.get(); }
  // Reads the table again; the mount points, shallow ones first.
  Changes read();

 private:
  bool load(std::map<std::string, int>& points);

  UniqueFd fd_;
  std::map<std::string, int> points_;  // mount point to mounts stacked there
};

// The mount points of a mount table's text (the fifth field of each line,
// its octal escapes undone), each with the number of mounts stacked there.
std::map<std::string, int> parse_mount_points(const std::string& table);

}  // namespace treewatch
