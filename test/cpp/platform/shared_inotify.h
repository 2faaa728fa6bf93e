#pragma once

// What the kernel holds for this process: its inotify instances, and the
// watches of all of them, as /proc/self/fdinfo lists them.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <string>

namespace treewatch::test {

struct InotifyUse {
  int instances = 0;
  int watches = 0;
};

inline InotifyUse inotify_use() {
  InotifyUse use;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return use;
  while (const dirent* entry = readdir(fds)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) !=
                      "anon_inode:inotify") {
      continue;
    }
    ++use.instances;
    std::ifstream info("/proc/self/fdinfo/" + name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++use.watches;
    }
  }
  closedir(fds);
  return use;
}

// Open descriptors and threads of this process.
inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
inline int open_descriptors() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// The ids of the process's threads.
inline std::set<std::string> task_ids() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    closedir(d);
  }
  return ids;
}

}  // namespace treewatch::test
