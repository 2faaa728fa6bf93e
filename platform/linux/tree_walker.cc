#include "platform/linux/tree_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/linux/inotify_flags.h"

namespace treewatch {
namespace {

// On the stack of the walk: a stream keeps no buffer between walks.
constexpr std::size_t kDirentBytes = 8 * 1024;

// The layout the kernel writes for getdents64. The system call is used
// directly: the library's wrapper is newer than the oldest C library the
// add-on supports.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

UniqueFd open_below(int at, const char* name) {
  return UniqueFd(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void TreeWalker::walk(WatchNode* node, UniqueFd fd, std::string& path,
                      WalkMode mode) {
  const std::size_t given_size = path.size();
  stack_.clear();
  stack_.push_back(Frame{});
  stack_.back().node = node;
  stack_.back().fd = std::move(fd);
  stack_.back().path_size = path.size();
  stack_.back().mode = mode;
  read(stack_.back(), path);
  while (!stack_.empty()) {
    const Frame& top = stack_.back();
    if (top.next == top.subdirs.size()) {
      back_up(path);
    } else {
      go_down(path);
    }
  }
  path.resize(given_size);
  // A deep walk's stack is not kept for the next one.
  std::vector<Frame>().swap(stack_);
}

void TreeWalker::back_up(std::string& path) {
  Frame done = std::move(stack_.back());
  stack_.pop_back();
  if (stack_.empty()) return;
  Frame& parent = stack_.back();
  path.resize(parent.path_size);
  if (parent.fd || reopen_parent(parent, done)) return;
  // Everything above that was closed is out of reach too: the child was
  // the way back.
  for (std::size_t i = stack_.size(); i-- > 0 && !stack_[i].fd;) {
    visitor_.lost(stack_[i].node);
    stack_[i].subdirs.clear();
    stack_[i].next = 0;
  }
}

void TreeWalker::go_down(std::string& path) {
  Frame& top = stack_.back();
  const std::string& name = top.subdirs[top.next++];
  path.resize(top.path_size);
  append_component(path, name);
  // Without a descriptor only when the way back up failed; the visitor has
  // been told.
  if (!top.fd) return;
  UniqueFd child_fd = open_below(top.fd.get(), name.c_str());
  if (!child_fd) {
    const int error = errno;
    visitor_.unopened(top.node, name, path, error);
    return;
  }
  WalkMode child_mode = top.mode;
  WatchNode* child =
      visitor_.enter(top.node, name, child_fd.get(), path, child_mode);
  if (child == nullptr) return;
  Frame frame;
  frame.node = child;
  frame.fd = std::move(child_fd);
  frame.path_size = path.size();
  frame.mode = child_mode;
  stack_.push_back(std::move(frame));  // top is invalid from here
  read(stack_.back(), path);
  // Keep the open chain short: the frame kOpenLevels up gives its
  // descriptor back and remembers which directory it was.
  if (stack_.size() > kOpenLevels + 1) {
    Frame& far = stack_[stack_.size() - 1 - kOpenLevels];
    struct stat st {};
    if (far.fd && ::fstat(far.fd.get(), &st) == 0) {
      far.dev = st.st_dev;
      far.ino = st.st_ino;
      far.fd.reset();
    }
  }
}

bool TreeWalker::reopen_parent(Frame& parent, const Frame& child) {
  if (!child.fd) return false;
  UniqueFd up = open_below(child.fd.get(), "..");
  struct stat st {};
  if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev ||
      st.st_ino != parent.ino) {
    return false;
  }
  parent.fd = std::move(up);
  return true;
}

void TreeWalker::read(Frame& frame, std::string& path) {
  alignas(LinuxDirent64) char buffer[kDirentBytes];
  const int fd = frame.fd.get();
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;  // the end, or the directory went away meanwhile
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      FSEventStreamEventFlags type = kFSEventStreamEventFlagItemIsFile;
      switch (entry->d_type) {
        case DT_DIR:
          type = kFSEventStreamEventFlagItemIsDir;
          break;
        case DT_LNK:
          type = kFSEventStreamEventFlagItemIsSymlink;
          break;
        case DT_UNKNOWN: {
          // Some file systems do not fill in the type; only then is a stat
          // needed.
          struct stat st {};
          if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone already
          }
          type = type_bit_of_mode(st.st_mode);
          break;
        }
        default:
          break;
      }
      path.resize(frame.path_size);
      append_component(path, name);
      visitor_.entry(frame.node, name, type, path, frame.mode);
      if (type == kFSEventStreamEventFlagItemIsDir) {
        frame.subdirs.emplace_back(name);
      }
    }
  }
}

}  // namespace treewatch
