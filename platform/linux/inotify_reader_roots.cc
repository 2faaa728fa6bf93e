// The reader's roots: the watched paths themselves, their anchors, and the
// watches the limit left out.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/diagnostics.h"
#include "platform/linux/inotify_reader.h"
#include "platform/linux/watch_masks.h"

namespace treewatch {

int InotifyReader::attach_root(std::size_t r, WalkMode mode, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  if (lstat(root.path.c_str(), &st) != 0) return 0;
  const bool dir = S_ISDIR(st.st_mode);
  OpenResult opened;
  Watched watched;
  if (dir) {
    opened = open_dir_at(AT_FDCWD, root.path.c_str());
    // Replaced by a link since the look is not "gone": the root cannot be
    // read as the directory it was.
    if (!opened) {
      return opened.kind == OpenKind::Gone && opened.error != ELOOP
                 ? 0
                 : opened.error;
    }
    watched = add_dir_watch(opened.fd.get(), root.path);
  } else {
    watched = add_watch(root.path, kFileMask);
  }
  if (watched.refused_for_limit()) {
    // It exists: no record makes it anew when it is watched at last.
    if (!std::exchange(root.over_limit, true)) {
      out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
    }
    return 0;
  }
  if (watched.wd < 0) return watched.error == ENOENT ? 0 : watched.error;
  root.over_limit = false;
  // The same object reached by another path of the list (a hard link, a
  // bind mount) is reported under the path that watched it first, and its
  // own changes under both.
  if (const WatchNode* other = tree_.find(watched.wd)) {
    if (other->root >= 0) root.alias_of = other->root;
    return 0;
  }
  root.alias_of = -1;
  root.is_dir = dir;
  root.dev = st.st_dev;
  root.ino = st.st_ino;
  place_root(r, watched.wd, std::move(opened.fd), mode, out);
  return 0;
}

void InotifyReader::place_root(std::size_t r, int wd, UniqueFd fd,
                               WalkMode mode, RecordBatch& out) {
  Root& root = roots_[r];
  root.node = tree_.add_root(wd, static_cast<int>(r), root.path);
  ++pass_;
  root.node->seen = pass_;
  if (root.is_dir) {
    std::string path = root.path;
    walk(root.node, std::move(fd), path, mode, out);
  }
}

void InotifyReader::detach_root(std::size_t r, RecordBatch& out) {
  if (roots_[r].node == nullptr) return;
  forget(roots_[r].node);
  reattach_aliases(r, out);
}

void InotifyReader::reattach_aliases(std::size_t r, RecordBatch& out) {
  for (std::size_t a = 0; a < roots_.size(); ++a) {
    if (roots_[a].alias_of != static_cast<int>(r)) continue;
    roots_[a].alias_of = -1;
    attach_root(a, WalkMode::Silent, out);
  }
}

void InotifyReader::appear_root(std::size_t r, bool created, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  if (lstat(root.path.c_str(), &st) != 0) return;
  if (root.node != nullptr && st.st_dev == root.dev && st.st_ino == root.ino) {
    return;
  }
  detach_root(r, out);
  const FSEventStreamEventFlags kind = created
                                           ? kFSEventStreamEventFlagItemCreated
                                           : kFSEventStreamEventFlagItemRenamed;
  // A root moved in is walked without a word, and its record comes after
  // the walk so that it covers what was made in it meanwhile.
  if (created) out.add(root.path, kind | type_bit_of_mode(st.st_mode));
  const WalkMode mode =
      created && S_ISDIR(st.st_mode) ? WalkMode::Created : WalkMode::Silent;
  if (const int error = attach_root(r, mode, out); error != 0) {
    out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
    say_unreadable(root.path, error);
  }
  if (!created) out.add(root.path, kind | type_bit_of_mode(st.st_mode));
}

void InotifyReader::verify_root(std::size_t r, RecordBatch& out) {
  Root& root = roots_[r];
  // Nothing was watched at the path to have changed: the retries of the
  // limit's debts watch what stands there.
  if (root.over_limit) return;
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
    detach_root(r, out);
  }
  if (exists) appear_root(r, false, out);
}

void InotifyReader::set_anchor(std::size_t r) {
  drop_anchor(r);
  Root& root = roots_[r];
  root.anchor_over_limit = false;
  std::string dir = root.path;
  while (dir != "/") {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir.resize(slash == 0 ? 1 : slash);
    const Watched watched = kernel_watch(dir.c_str(), kAnchorMask);
    if (watched.refused_for_limit()) {
      // The ancestor is outside the path, so no record names it.
      limit_.refused(dir);
      root.anchor_over_limit = true;
      return;
    }
    if (watched.wd < 0) continue;  // not there (yet): try the next one up
    roots_.hang(r, watched.wd, dir.size());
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
  const int wd = roots_.unhang(r);
  if (wd >= 0 && tree_.find(wd) == nullptr) kernel_unwatch(wd);
}

void InotifyReader::on_anchor_event(int wd, std::uint32_t mask,
                                    std::string_view name, RecordBatch& out) {
  const std::vector<std::size_t> hung = roots_.hung_on(wd);
  if (name.empty()) {
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) == 0) return;
    // The ancestor itself went away or moved: find the path's deepest
    // existing ancestor again, and check what stands at the path now.
    if ((mask & IN_IGNORED) != 0) roots_.anchor_gone(wd);
    for (std::size_t r : hung) {
      set_anchor(r);
      verify_root(r, out);
    }
    return;
  }
  for (std::size_t r : hung) {
    const Root& root = roots_[r];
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
  out.add(roots_[r].path, kind | type);
  detach_root(r, out);
  roots_[r].alias_of = -1;
}

void InotifyReader::on_self_event(WatchNode* node, std::uint32_t mask,
                                  RecordBatch& out) {
  // A directory below a root: its parent's watch reports the same change
  // under the directory's name.
  if (node->root < 0) return;
  const std::size_t r = static_cast<std::size_t>(node->root);
  const Root& root = roots_[r];
  const FSEventStreamEventFlags type = root.is_dir
                                           ? kFSEventStreamEventFlagItemIsDir
                                           : kFSEventStreamEventFlagItemIsFile;
  if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    const FSEventStreamEventFlags flags = rule_for(mask)->flags | type;
    out.add(root.path, flags);
    for (const Root& other : roots_) {
      if (other.alias_of == static_cast<int>(r)) out.add(other.path, flags);
    }
    return;
  }
  // Without a watch on an ancestor (the path is "/", or its parent could
  // not be watched), the root's own watch is all that tells of its end.
  if (root.anchor >= 0) return;
  if ((mask & IN_DELETE_SELF) != 0) {
    out.add(root.path, kFSEventStreamEventFlagItemRemoved | type);
  } else if ((mask & IN_MOVE_SELF) != 0) {
    out.add(root.path, kFSEventStreamEventFlagItemRenamed | type);
    detach_root(r, out);
  }
}

void InotifyReader::on_watch_gone(WatchNode* node, RecordBatch& out) {
  const int r = node->root;
  forget(node);
  if (r < 0) return;
  const std::size_t root = static_cast<std::size_t>(r);
  reattach_aliases(root, out);
  if (roots_[root].anchor < 0) set_anchor(root);
}

bool InotifyReader::limit_owed() const noexcept {
  return limit_.any_left_out() || roots_.any_over_limit();
}

void InotifyReader::retry_over_limit(RecordBatch& out) {
  // The limit counts watches, not directories: once one is refused, the
  // rest would be too, so a round ends at the first refusal.
  const std::uint64_t refused = limit_.refusals();
  retry_left_out_roots(refused, out);
  for (const EntryKey& key : limit_.left_out()) {
    if (limit_.refusals() != refused) break;
    WatchNode* parent = tree_.find(key.wd);
    if (parent == nullptr) {
      limit_.forget(key);  // it left the tree with its parent
      continue;
    }
    std::string path;
    if (!tree_.path_of(parent, path)) continue;  // placed by a later read
    append_component(path, key.name);
    const EntryWalk walked =
        walk_entry(parent, key.name, path, WalkMode::Silent, false, out);
    if (limit_.refusals() != refused) break;  // refused again: owed still
    // A parent that could not be opened, or no descriptor left, leaves the
    // debt to the next round.
    if (walked == EntryWalk::ParentUnreachable ||
        walked == EntryWalk::OutOfDescriptors) {
      continue;
    }
    // Watched, its debt paid as it was entered (with a Rescan); or gone,
    // no longer a directory, unreadable (which has its own report), or
    // watched already by another way: nothing is owed for the limit.
    limit_.forget(key);
  }
  limit_.end_episode_unless(limit_owed());
}

void InotifyReader::retry_left_out_roots(std::uint64_t refused,
                                         RecordBatch& out) {
  for (std::size_t r = 0; r < roots_.size() && limit_.refusals() == refused;
       ++r) {
    Root& root = roots_[r];
    if (root.over_limit) {
      attach_root(r, WalkMode::Silent, out);
      if (root.node != nullptr) {
        // Changes made in it while it was left out were not seen.
        out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
      } else if (limit_.refusals() == refused) {
        root.over_limit = false;  // gone meanwhile: its anchor tells of it
      }
    }
    if (root.anchor_over_limit && limit_.refusals() == refused) set_anchor(r);
  }
}

}  // namespace treewatch
