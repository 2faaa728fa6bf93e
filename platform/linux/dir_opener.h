#pragma once

// Opens the directories the tracking watches without following links, and
// says in one word what came of it, so that callers decide on the kind of
// outcome instead of reading errno after the fact.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/inotify_tree.h"
#include "platform/unique_handle.h"

namespace treewatch {

enum class OpenKind : std::uint8_t {
  Opened,
  // A directory stands at the place, but not the one asked for: the place
  // is out of date until the queue says where that one went.
  Stale,
  // Nothing there, no longer a directory, or a link on the way.
  Gone,
  // The process or the system has no descriptor (or memory) to spare now.
  OutOfDescriptors,
  // There, but it cannot be read (permissions, I/O, anything else).
  Denied,
};

struct OpenResult {
  OpenKind kind = OpenKind::Gone;
  UniqueFd fd;    // open only when kind is Opened
  int error = 0;  // the system's reason, for the texts of diagnostics only

  explicit operator bool() const noexcept { return kind == OpenKind::Opened; }
};

// How the system's reason for a failed open is treated.
OpenKind open_kind_of(int error) noexcept;

// The directory name (one component, or a path when at is AT_FDCWD) in the
// directory open as at, never through a symbolic link at its end.
OpenResult open_dir_at(int at, const char* name);

// The directory at rel (components separated by '/') below the directory
// open as at, following no symbolic link on the way. rel may be longer than
// PATH_MAX: it is opened a part at a time. An empty rel gives a copy of at.
OpenResult open_dir_beneath(int at, std::string_view rel);

// The path by which the kernel reaches an open directory itself, wherever
// it has been moved since it was opened.
std::string fd_path(int fd);
// Whether fd_path can be used in this process.
bool have_proc_fds();

// Tells whether the directory open as fd is the one node watches.
using IsNodeDir = std::function<bool(int fd, const WatchNode* node)>;

// The directory of node, by its place in the tree below its root's path.
// A node below a directory moved away has no place: Gone. When the
// process's descriptors can be named, is_node_dir decides whether what
// stands at the place is the node's own directory; if not, Stale.
OpenResult open_node_dir(const WatchNode* node, const IsNodeDir& is_node_dir);

// Directories kept open while one buffer of events is applied: bursts name
// a few directories many times each. Closed after the buffer, as an open
// directory holds back the kernel's report of its removal.
class OpenDirs {
 public:
  static constexpr std::size_t kKept = 8;

  // The descriptor kept for the directory watched as wd, or -1.
  int find(int wd) const noexcept;
  // Keeps fd for wd, closing the oldest kept one if need be.
  int keep(int wd, UniqueFd fd);
  void drop(const std::vector<int>& wds);
  void clear() noexcept { dirs_.clear(); }

 private:
  struct Kept {
    int wd;
    UniqueFd fd;
  };
  std::vector<Kept> dirs_;
};

}  // namespace treewatch
