#include "platform/linux/inotify_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/inotify_flags.h"
#include "platform/linux/inotify_limits.h"

namespace treewatch {
namespace {

// IN_EXCL_UNLINK: a file that is unlinked while open elsewhere stops
// producing events for a directory it no longer is in.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY |
                                   IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// An ancestor is watched only for its entries coming and going; IN_MASK_ADD
// leaves alone any other interest in the same directory.
constexpr std::uint32_t kAnchorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
    IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;

constexpr std::size_t kBufferBytes = 256 * 1024;
// After this many full buffers in one turn the run loop gets control back,
// so that a stop is seen even while changes keep coming.
constexpr int kMaxReadsPerTurn = 16;

bool is_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.starts_with(dir) &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

// The directory name in the directory open as at (AT_FDCWD for a path),
// never through a symbolic link.
UniqueFd open_dir(int at, const char* name) {
  return UniqueFd(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The path by which the kernel reaches an open directory itself, wherever
// it has been moved since it was opened.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool have_proc_fds() {
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

}  // namespace

InotifyReader::InotifyReader(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& given : paths) {
    std::string path = without_trailing_slashes(given);
    if (path.empty()) continue;
    const bool covered = std::any_of(
        kept.begin(), kept.end(), [&](auto& k) { return is_inside(path, k); });
    if (covered) continue;
    std::erase_if(kept, [&](auto& k) { return is_inside(k, path); });
    kept.push_back(std::move(path));
  }
  roots_.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    roots_[i].path = std::move(kept[i]);
  }
}

int InotifyReader::open() {
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return fd_ ? 0 : errno;
}

void InotifyReader::start(RecordBatch& out) {
  ++pass_;
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    attach_root(r, Scan::Silent, out);
    set_anchor(r);
    // A path that did not exist may have appeared while its ancestor's watch
    // was put in place.
    if (roots_[r].node == nullptr) appear_root(r, true, out);
  }
}

int InotifyReader::add_watch(const std::string& path, std::uint32_t mask,
                             RecordBatch& out) {
  const int wd = inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd < 0 && errno == ENOSPC) report_limit(path, &out);
  return wd;
}

int InotifyReader::add_dir_watch(int dir_fd, const std::string& path,
                                 RecordBatch& out) {
  if (!have_proc_fds()) return add_watch(path, kDirMask, out);
  // The descriptor was opened without following links, so following the
  // descriptor's own link here reaches exactly that directory.
  const int wd = inotify_add_watch(fd_.get(), fd_path(dir_fd).c_str(),
                                   kDirMask & ~IN_DONT_FOLLOW);
  if (wd < 0 && errno == ENOSPC) report_limit(path, &out);
  return wd;
}

void InotifyReader::report_limit(const std::string& path, RecordBatch* out) {
  if (out != nullptr) out->add(path, kFSEventStreamEventFlagMustScanSubDirs);
  if (limit_reported_) return;
  limit_reported_ = true;
  const long limit = inotify_limit("watches");
  const long suggested = std::max(524288L, limit * 4);
  std::fprintf(stderr,
               "treewatch: cannot watch %s: the inotify watch limit "
               "fs.inotify.max_user_watches (%ld) is reached; raise it, for "
               "example with: sysctl fs.inotify.max_user_watches=%ld\n",
               path.c_str(), limit, suggested);
}

void InotifyReader::remove_watches(const std::vector<int>& wds) noexcept {
  for (int wd : wds) {
    // The kernel may have dropped the watch already; that is not an error.
    if (anchors_.count(wd) == 0) inotify_rm_watch(fd_.get(), wd);
  }
}

void InotifyReader::forget(WatchNode* node) {
  for (auto& [cookie, move] : moves_) {
    if (move.node == node) move.node = nullptr;
  }
  if (node->root >= 0)
    roots_[static_cast<std::size_t>(node->root)].node = nullptr;
  remove_watches(tree_.remove(node));
}

// ---------------------------------------------------------------- roots

void InotifyReader::attach_root(std::size_t r, Scan mode, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  if (lstat(root.path.c_str(), &st) != 0) return;
  const bool dir = S_ISDIR(st.st_mode);
  const int wd = add_watch(root.path, dir ? kDirMask : kFileMask, out);
  if (wd < 0) return;
  // The same object reached by another path of the list (a hard link, a
  // bind mount) is reported under the path that watched it first.
  if (tree_.find(wd) != nullptr) return;
  root.node = tree_.add_root(wd, static_cast<int>(r), root.path);
  root.node->seen = pass_;
  root.is_dir = dir;
  root.dev = st.st_dev;
  root.ino = st.st_ino;
  if (dir) {
    std::string path = root.path;
    if (const UniqueFd at = open_dir(AT_FDCWD, path.c_str())) {
      scan_dir(root.node, at.get(), path, mode, out);
    }
  }
}

void InotifyReader::detach_root(std::size_t r) {
  if (roots_[r].node != nullptr) forget(roots_[r].node);
}

void InotifyReader::appear_root(std::size_t r, bool created, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  if (lstat(root.path.c_str(), &st) != 0) return;
  if (root.node != nullptr && st.st_dev == root.dev && st.st_ino == root.ino) {
    return;
  }
  detach_root(r);
  const FSEventStreamEventFlags kind = created
                                           ? kFSEventStreamEventFlagItemCreated
                                           : kFSEventStreamEventFlagItemRenamed;
  out.add(root.path, kind | type_bit_of_mode(st.st_mode));
  ++pass_;
  attach_root(r, created && S_ISDIR(st.st_mode) ? Scan::Created : Scan::Silent,
              out);
}

void InotifyReader::verify_root(std::size_t r, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  const bool exists = lstat(root.path.c_str(), &st) == 0;
  if (exists && root.node != nullptr && st.st_dev == root.dev &&
      st.st_ino == root.ino) {
    return;
  }
  if (root.node != nullptr) {
    out.add(root.path, kFSEventStreamEventFlagItemRenamed |
                           (root.is_dir ? kFSEventStreamEventFlagItemIsDir
                                        : kFSEventStreamEventFlagItemIsFile));
    detach_root(r);
  }
  if (exists) appear_root(r, false, out);
}

void InotifyReader::set_anchor(std::size_t r) {
  drop_anchor(r);
  Root& root = roots_[r];
  std::string dir = root.path;
  while (dir != "/") {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir.resize(slash == 0 ? 1 : slash);
    const int wd = inotify_add_watch(fd_.get(), dir.c_str(), kAnchorMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        // The ancestor is outside the path, so no record names it.
        report_limit(dir, nullptr);
        return;
      }
      continue;  // not there (yet): try the next ancestor up
    }
    root.anchor = wd;
    root.anchor_size = dir.size();
    anchors_[wd].push_back(r);
    // The next component may have been made while this watch went in; then
    // its creation event is lost, so go down again.
    std::string_view rest = std::string_view(root.path).substr(dir.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    if (end == std::string_view::npos) return;  // dir is the root's parent
    std::string next = dir;
    append_component(next, rest.substr(0, end));
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    drop_anchor(r);
    dir = root.path;  // start over from the bottom
  }
}

void InotifyReader::drop_anchor(std::size_t r) {
  Root& root = roots_[r];
  if (root.anchor < 0) return;
  const int wd = std::exchange(root.anchor, -1);
  const auto it = anchors_.find(wd);
  if (it == anchors_.end()) return;
  std::erase(it->second, r);
  if (!it->second.empty()) return;
  anchors_.erase(it);
  if (tree_.find(wd) == nullptr) inotify_rm_watch(fd_.get(), wd);
}

// ---------------------------------------------------------------- walking

void InotifyReader::watch_dir(WatchNode* parent, std::string_view name,
                              std::string& path, Scan mode, RecordBatch& out,
                              int parent_fd) {
  // Opened first and watched through the open descriptor, so that a rename
  // of the directory or of an ancestor while the walk goes on can neither
  // make the watch fail nor send the watch and the scan to two objects.
  const UniqueFd at = parent_fd >= 0
                          ? open_dir(parent_fd, std::string(name).c_str())
                          : open_dir(AT_FDCWD, path.c_str());
  if (!at) return;  // gone already, or no longer a directory
  const int wd = add_dir_watch(at.get(), path, out);
  if (wd < 0) return;
  WatchNode* node = tree_.find(wd);
  if (node != nullptr) {
    // Reached twice in one walk (a bind mount of an ancestor), or another
    // path's root: watched already, and scanning it again could loop.
    if (node->seen == pass_ || node->root >= 0) return;
    // A known directory found at a new place moves there: it was renamed
    // while its events were lost, or came back from where it was moved.
    if (node->parent != parent || node->name != name) {
      tree_.attach(node, parent, std::string(name));
    } else if (mode != Scan::Resync) {
      return;  // already watched and scanned where it is
    }
  } else {
    node = tree_.add_child(parent, wd, std::string(name));
  }
  node->seen = pass_;
  scan_dir(node, at.get(), path, mode, out);
}

void InotifyReader::scan_dir(WatchNode* dir, int dir_fd, std::string& path,
                             Scan mode, RecordBatch& out) {
  // The stream reads a duplicate, so that dir_fd stays open for going down:
  // a walk holds one descriptor per level of the tree.
  UniqueFd reading(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!reading) return;
  std::unique_ptr<DIR, DirCloser> d(fdopendir(reading.get()));
  if (!d) return;
  [[maybe_unused]] const int owned_by_dir = reading.release();
  ::rewinddir(d.get());
  std::vector<std::string> subdirs;
  const std::size_t dir_size = path.size();
  while (const dirent* entry = readdir(d.get())) {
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
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;  // gone already
        }
        type = type_bit_of_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    if (mode == Scan::Created) {
      append_component(path, name);
      out.add(path, kFSEventStreamEventFlagItemCreated | type);
      path.resize(dir_size);
      scanned_.insert(EntryKey{dir->wd, std::string(name)});
    }
    if (type == kFSEventStreamEventFlagItemIsDir) subdirs.emplace_back(name);
  }
  d.reset();
  for (const std::string& name : subdirs) {
    append_component(path, name);
    watch_dir(dir, name, path, mode, out, dir_fd);
    path.resize(dir_size);
  }
}

// ---------------------------------------------------------------- events

bool InotifyReader::drain(const std::function<bool(RecordBatch&)>& deliver) {
  if (buffer_.empty()) buffer_.resize(kBufferBytes / sizeof(std::uint64_t));
  char* const bytes = reinterpret_cast<char*>(buffer_.data());
  RecordBatch batch;
  bool retried = false;
  for (int reads = 0; reads < kMaxReadsPerTurn;) {
    const ssize_t n = read(fd_.get(), bytes, kBufferBytes);
    if (n > 0) {
      ++reads;
      ++reads_;
      retried = false;
      for (ssize_t at = 0;
           at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, bytes + at, sizeof event);
        const char* name = bytes + at + sizeof event;
        const std::string_view name_view(name, strnlen(name, event.len));
        handle(event, name_view, batch);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
      settle_moves(false);
      if (!batch.empty() && !deliver(batch)) return true;
      batch.clear();
      // The records of renames read so far have been delivered.
      for (auto& [cookie, move] : moves_) move.record = -1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The two halves of a rename are queued one after the other, not at
    // once: read once more before calling a half without its pair a move
    // out of the tree.
    if (n < 0 && errno == EAGAIN && !moves_.empty() && !retried) {
      retried = true;
      continue;
    }
    settle_moves(true);
    scanned_before_ = std::move(scanned_);
    scanned_.clear();
    return true;
  }
  return false;
}

void InotifyReader::settle_moves(bool every_one) {
  // Directories moved out of the tree: nothing inside them is reported
  // any more.
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (!every_one && it->second.read == reads_) {
      ++it;
      continue;
    }
    if (it->second.node != nullptr) forget(it->second.node);
    it = moves_.erase(it);
  }
}

void InotifyReader::handle(const inotify_event& event, std::string_view name,
                           RecordBatch& out) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow(out);
    return;
  }
  if (anchors_.count(event.wd) != 0) {
    on_anchor_event(event.wd, event.mask, name, out);
  }
  WatchNode* node = tree_.find(event.wd);
  if (node == nullptr) return;  // a watch removed already
  if ((event.mask & IN_IGNORED) != 0) {
    on_watch_gone(node);
  } else if ((event.mask & IN_UNMOUNT) != 0) {
    on_unmount(node, out);
  } else if (name.empty()) {
    on_self_event(node, event.mask, out);
  } else {
    on_entry_event(node, event, name, out);
  }
}

void InotifyReader::on_anchor_event(int wd, std::uint32_t mask,
                                    std::string_view name, RecordBatch& out) {
  const std::vector<std::size_t> hung = anchors_[wd];
  if (name.empty()) {
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) == 0) return;
    // The ancestor itself went away or moved: find the path's deepest
    // existing ancestor again, and check what stands at the path now.
    if ((mask & IN_IGNORED) != 0) {
      anchors_.erase(wd);
      for (std::size_t r : hung) roots_[r].anchor = -1;
    }
    for (std::size_t r : hung) {
      set_anchor(r);
      verify_root(r, out);
    }
    return;
  }
  for (std::size_t r : hung) {
    Root& root = roots_[r];
    if (root.anchor != wd) continue;
    std::string_view rest =
        std::string_view(root.path).substr(root.anchor_size);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string_view next = rest.substr(0, rest.find('/'));
    if (next != name) continue;
    if (next.size() == rest.size()) {
      on_root_entry(r, mask, out);
    } else if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // An ancestor of the path was made: go down towards the path.
      set_anchor(r);
      appear_root(r, (mask & IN_CREATE) != 0, out);
    }
  }
}

void InotifyReader::on_root_entry(std::size_t r, std::uint32_t mask,
                                  RecordBatch& out) {
  Root& root = roots_[r];
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    appear_root(r, (mask & IN_CREATE) != 0, out);
    return;
  }
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) == 0) return;
  const FSEventStreamEventFlags kind = (mask & IN_DELETE) != 0
                                           ? kFSEventStreamEventFlagItemRemoved
                                           : kFSEventStreamEventFlagItemRenamed;
  const FSEventStreamEventFlags type = (mask & IN_ISDIR) != 0
                                           ? kFSEventStreamEventFlagItemIsDir
                                           : kFSEventStreamEventFlagItemIsFile;
  out.add(root.path, kind | type);
  detach_root(r);
}

void InotifyReader::on_entry_event(WatchNode* node, const inotify_event& event,
                                   std::string_view name, RecordBatch& out) {
  const MaskRule* rule = rule_for(event.mask);
  if (rule == nullptr) return;
  // Below a directory moved away whose fate is not yet known: held back.
  if (!tree_.path_of(node, path_)) return;
  append_component(path_, name);
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  if ((event.mask & IN_CREATE) != 0) {
    EntryKey key{node->wd, std::string(name)};
    if (scanned_.erase(key) != 0 || scanned_before_.erase(key) != 0) return;
  }
  const FSEventStreamEventFlags type =
      item_type_bit(rule->type, is_dir, path_.c_str());
  const std::size_t index = out.add(path_, rule->flags | type);

  if ((event.mask & IN_CREATE) != 0) {
    if (is_dir) {
      ++pass_;
      watch_dir(node, name, path_, Scan::Created, out);
    }
  } else if ((event.mask & IN_DELETE) != 0) {
    if (WatchNode* gone = is_dir ? tree_.child(node, name) : nullptr) {
      forget(gone);
    }
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    PendingMove move;
    move.record = static_cast<std::ptrdiff_t>(index);
    move.read = reads_;
    if (WatchNode* moved = is_dir ? tree_.child(node, name) : nullptr) {
      tree_.detach(moved);
      move.node = moved;
    }
    if (auto old = moves_.find(event.cookie); old != moves_.end()) {
      if (old->second.node != nullptr) forget(old->second.node);
    }
    moves_[event.cookie] = move;
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    const auto it = moves_.find(event.cookie);
    if (it != moves_.end()) {
      const PendingMove move = it->second;
      moves_.erase(it);
      // The old name is gone, so only the new one could tell a link from
      // a file.
      if (move.record >= 0 && !is_dir) {
        out.set_flags(static_cast<std::size_t>(move.record),
                      kFSEventStreamEventFlagItemRenamed | type);
      }
      if (move.node != nullptr) {
        // A directory renamed over an empty one replaces it.
        if (WatchNode* replaced = tree_.child(node, name)) forget(replaced);
        tree_.attach(move.node, node, std::string(name));
        return;
      }
    }
    // Moved in from outside (or from a directory that was not watched):
    // watched from now on, its contents not reported as created.
    if (is_dir) {
      ++pass_;
      watch_dir(node, name, path_, Scan::Silent, out);
    }
  }
}

void InotifyReader::on_self_event(WatchNode* node, std::uint32_t mask,
                                  RecordBatch& out) {
  // A directory below a root: its parent's watch reports the same change
  // under the directory's name.
  if (node->root < 0) return;
  const std::size_t r = static_cast<std::size_t>(node->root);
  Root& root = roots_[r];
  const FSEventStreamEventFlags type = root.is_dir
                                           ? kFSEventStreamEventFlagItemIsDir
                                           : kFSEventStreamEventFlagItemIsFile;
  if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    out.add(root.path, rule_for(mask)->flags | type);
    return;
  }
  // Without a watch on an ancestor (the path is "/", or its parent could
  // not be watched), the root's own watch is all that tells of its end.
  if (root.anchor >= 0) return;
  if ((mask & IN_DELETE_SELF) != 0) {
    out.add(root.path, kFSEventStreamEventFlagItemRemoved | type);
  } else if ((mask & IN_MOVE_SELF) != 0) {
    out.add(root.path, kFSEventStreamEventFlagItemRenamed | type);
    detach_root(r);
  }
}

void InotifyReader::on_watch_gone(WatchNode* node) {
  const int r = node->root;
  forget(node);
  if (r >= 0 && roots_[static_cast<std::size_t>(r)].anchor < 0) {
    set_anchor(static_cast<std::size_t>(r));
  }
}

void InotifyReader::on_unmount(WatchNode* node, RecordBatch& out) {
  struct stat st {};
  const bool placed = tree_.path_of(node, path_);
  // Every watch on the unmounted file system gets this event. Only at the
  // mount point does the path still lead somewhere: to the directory the
  // mount covered, which is watched from now on.
  if (!placed || lstat(path_.c_str(), &st) != 0) {
    forget(node);
    return;
  }
  out.add(path_, kFSEventStreamEventFlagUnmount);
  WatchNode* parent = node->parent;
  const std::string name = node->name;
  const int r = node->root;
  forget(node);
  ++pass_;
  if (r >= 0) {
    attach_root(static_cast<std::size_t>(r), Scan::Silent, out);
  } else if (parent != nullptr && S_ISDIR(st.st_mode)) {
    watch_dir(parent, name, path_, Scan::Silent, out);
  }
}

void InotifyReader::on_overflow(RecordBatch& out) {
  for (const Root& root : roots_) {
    out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs |
                           kFSEventStreamEventFlagKernelDropped);
  }
  // Events were lost: walk everything again, watch directories made
  // meanwhile, move known ones to where they are now, and drop the watches
  // of those that are gone.
  settle_moves(true);
  ++pass_;
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    Root& root = roots_[r];
    struct stat st {};
    const bool exists = lstat(root.path.c_str(), &st) == 0;
    if (exists && root.node != nullptr && st.st_dev == root.dev &&
        st.st_ino == root.ino) {
      root.node->seen = pass_;
      if (root.is_dir) {
        std::string path = root.path;
        if (const UniqueFd at = open_dir(AT_FDCWD, path.c_str())) {
          scan_dir(root.node, at.get(), path, Scan::Resync, out);
        }
      }
    } else {
      detach_root(r);
      if (exists) attach_root(r, Scan::Resync, out);
    }
    set_anchor(r);
  }
  for (Root& root : roots_) {
    if (root.node != nullptr) root.node->seen = pass_;
  }
  remove_watches(tree_.remove_unseen(pass_));
}

}  // namespace treewatch
