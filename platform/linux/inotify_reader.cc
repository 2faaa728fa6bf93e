#include "platform/linux/inotify_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/watch_masks.h"

namespace treewatch {
namespace {

// After this many blocks of events in one turn the run loop gets control
// back, so that a stop is seen even while changes keep coming.
constexpr int kMaxReadsPerTurn = 16;
// While it applies a block, the reader moves the kernel's queue into its
// share's after every so many events: applying is slower than writers can
// make changes, and the kernel's queue is short.
constexpr int kFillEvery = 256;

}  // namespace

InotifyReader::InotifyReader(const std::vector<std::string>& paths)
    : roots_(paths) {}

int InotifyReader::open() {
  std::unique_ptr<InotifyShare> share = InotifyShare::open();
  if (!share) return errno;
  open(std::move(share));
  return 0;
}

void InotifyReader::open(std::unique_ptr<EventSource> source) {
  inotify_ = std::move(source);
  // Without the mount table, mounts made while watching go unseen.
  [[maybe_unused]] const bool mounts = mounts_.open();
}

std::string InotifyReader::start(RecordBatch& out) {
  starting_ = true;
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    if (const int error = attach_root(r, WalkMode::Silent, out); error != 0) {
      return "cannot watch " + roots_[r].path + ": " + std::strerror(error);
    }
    set_anchor(r);
    // A path that did not exist may have appeared while its ancestor's watch
    // was put in place.
    if (roots_[r].node == nullptr && roots_[r].alias_of < 0 &&
        !roots_[r].over_limit) {
      appear_root(r, true, out);
    }
  }
  starting_ = false;
  pay_debts(out);
  if (ledger_.has_found()) rescans_.retry_now();
  return {};
}

// ---------------------------------------------------------------- supply

EventSource::Events InotifyReader::next_events() noexcept {
  EventSource::Events events = std::exchange(rest_, {});
  if (events.size == 0) events = inotify_->next();
  if (read_bytes_ == 0 || events.size <= read_bytes_) return events;
  // Whole events up to the cap, and at least one; the rest of the block,
  // lent by the source until its next call, is taken next.
  std::size_t cut = 0;
  while (cut + sizeof(inotify_event) <= events.size) {
    inotify_event header{};
    std::memcpy(&header, events.data + cut, sizeof header);
    const std::size_t next = cut + sizeof header + header.len;
    if (cut > 0 && next > read_bytes_) break;
    cut = next;
  }
  rest_ = EventSource::Events{events.data + cut, events.size - cut};
  events.size = cut;
  return events;
}

InotifyReader::Watched InotifyReader::kernel_watch(
    const char* path, std::uint32_t mask) noexcept {
  Watched watched;
  watched.wd = inotify_->add_watch(path, mask);
  if (watched.wd < 0) watched.error = errno;
  return watched;
}

// ---------------------------------------------------------------- reading

bool InotifyReader::drain(const std::function<bool(RecordBatch&)>& deliver) {
  RecordBatch batch;
  bool retried = false;
  int applied = 0;
  for (int reads = 0; reads < kMaxReadsPerTurn;) {
    const EventSource::Events events = next_events();
    if (events.size > 0) {
      ++reads;
      ++reads_;
      retried = false;
      apply_buffer(events, applied, batch);
      after_buffer(batch);
      if (!batch.empty() && !deliver(batch)) return true;
      batch.clear();
      // The records of renames read so far have been delivered.
      settler_.records_delivered();
      // The queue counts as read to its end only once a read after the
      // block's events were applied finds it empty: applying them looks at
      // the file system as it is now (walks, opens, types), which may be
      // ahead of the events read.
      continue;
    }
    // The two halves of a rename are queued one after the other, not at
    // once: read once more before calling a half without its pair a move
    // out of the tree.
    if (!settler_.empty() && !retried) {
      retried = true;
      continue;
    }
    after_queue(batch);
    if (!batch.empty()) deliver(batch);
    return true;
  }
  return false;
}

void InotifyReader::apply_buffer(const EventSource::Events& events,
                                 int& applied, RecordBatch& batch) {
  ahead_.read_ahead(events.data, events.size);
  for_each_event(events.data, events.size,
                 [&](const inotify_event& event, std::string_view name) {
                   ahead_.applying(event, name);
                   handle(event, name, batch);
                   if (++applied % kFillEvery == 0) fill_queue();
                   ahead_.applied();
                 });
}

void InotifyReader::after_buffer(RecordBatch& batch) {
  ahead_.clear();
  dir_fds_.clear();
  settle_moves(false, batch);
  report_held(batch);
  pay_debts(batch);
}

void InotifyReader::after_queue(RecordBatch& batch) {
  if (landing_) settle_landing(batch);
  settle_moves(true, batch);
  report_held(batch);
  // Every event queued before the walks so far has been read now: what
  // they found can be named where it is, and no creation event of theirs
  // is still to come. What the rescans below find waits for the next
  // turn, which comes at once.
  report_found(batch);
  ledger_.queue_read();
  types_.queue_read();
  pay_debts(batch);
  if (ledger_.has_found()) rescans_.retry_now();
}

void InotifyReader::handle(const inotify_event& event, std::string_view name,
                           RecordBatch& out) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow(out);
    return;
  }
  other_leaves_ = false;
  follow_landing(event, name, out);
  if (roots_.is_anchor(event.wd)) {
    on_anchor_event(event.wd, event.mask, name, out);
  }
  WatchNode* node = tree_.find(event.wd);
  if (node == nullptr) return;  // a watch removed already
  if ((event.mask & IN_IGNORED) != 0) {
    on_watch_gone(node, out);
  } else if ((event.mask & IN_UNMOUNT) != 0) {
    on_unmount(node, out);
  } else if (name.empty()) {
    on_self_event(node, event.mask, out);
  } else {
    on_entry_event(node, event, name, out);
  }
}

void InotifyReader::pay_debts(RecordBatch& out) {
  for (int wd : rescans_.take()) {
    WatchNode* node = tree_.find(wd);
    if (node == nullptr) continue;  // it left the tree
    OpenResult dir = open_node(node);
    std::string path;
    if (!dir || !tree_.path_of(node, path)) {
      rescans_.owe(wd);
      continue;
    }
    ++pass_;
    node->seen = pass_;
    walk(node, std::move(dir.fd), path, WalkMode::Rescan, out);
  }
  if (limit_.in_episode()) retry_over_limit(out);
  // A directory no longer waiting was placed by an event meanwhile.
  std::erase_if(unsettled_,
                [&](const auto& u) { return !settler_.pending(u.first); });
  rescans_.schedule(!unsettled_.empty() || limit_.in_episode());
}

void InotifyReader::on_unmount(WatchNode* node, RecordBatch& out) {
  // Every watch on the unmounted file system gets this event. With the
  // mount table followed, the mount point is reported and walked from
  // there; without it, only at the mount point does the path still lead
  // somewhere: to the directory the mount covered, watched from now on.
  struct stat st {};
  std::string path;
  const bool placed = tree_.path_of(node, path);
  if (mount_fd() >= 0 || !placed || lstat(path.c_str(), &st) != 0) {
    forget(node);
    return;
  }
  out.add(path, kFSEventStreamEventFlagUnmount);
  WatchNode* parent = node->parent;
  const std::string name = node->name;
  const int r = node->root;
  forget(node);
  if (r >= 0) {
    attach_root(static_cast<std::size_t>(r), WalkMode::Silent, out);
  } else if (parent != nullptr && S_ISDIR(st.st_mode)) {
    walk_entry(parent, name, path, WalkMode::Silent, false, out);
  }
}

void InotifyReader::mounts_changed(RecordBatch& out) {
  const MountMonitor::Changes changes = mounts_.read();
  for (const std::string& point : changes.unmounted) {
    on_mount_point(point, kFSEventStreamEventFlagUnmount, out);
  }
  for (const std::string& point : changes.mounted) {
    on_mount_point(point, kFSEventStreamEventFlagMount, out);
  }
  pay_debts(out);
  if (ledger_.has_found()) rescans_.retry_now();
}

void InotifyReader::on_mount_point(const std::string& point,
                                   FSEventStreamEventFlags flag,
                                   RecordBatch& out) {
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    const Root& root = roots_[r];
    if (is_inside(root.path, point)) {
      // The root itself, or an ancestor, was covered or uncovered.
      verify_root(r, out);
      continue;
    }
    if (is_inside(point, root.path) && root.node != nullptr && root.is_dir) {
      on_mount_point_below(r, point, flag, out);
    }
  }
}

void InotifyReader::on_mount_point_below(std::size_t r,
                                         const std::string& point,
                                         FSEventStreamEventFlags flag,
                                         RecordBatch& out) {
  // The directory at the mount point and its parent, by their names.
  WatchNode* parent = roots_[r].node;
  std::string_view rest = std::string_view(point).substr(roots_[r].path.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::size_t slash = rest.find('/');
  while (parent != nullptr && slash != std::string_view::npos) {
    parent = tree_.child(parent, rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    slash = rest.find('/');
  }
  if (parent == nullptr || rest.empty()) return;
  const std::string name(rest);
  if (WatchNode* there = tree_.child(parent, name)) {
    // Already the directory that stands there now: the change was seen
    // through the kernel's own events.
    if (open_node(there)) return;
    forget(there);
  }
  std::string path;
  if (!tree_.path_of(parent, path)) return;
  append_component(path, name);
  if (ignored(path, true)) return;
  walk_entry(parent, name, path, WalkMode::Silent, false, out);
  out.add(path, flag);
}

void InotifyReader::on_overflow(RecordBatch& out) {
  for (const Root& root : roots_) {
    out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs |
                           kFSEventStreamEventFlagKernelDropped);
  }
  // Events were lost: walk everything again, watch directories made
  // meanwhile, move known ones to where they are now, and drop the watches
  // of those that are gone.
  for (const MoveSettler::Settled& settled : settler_.due(reads_ + 1, true)) {
    forget(settled.node);
  }
  ++pass_;
  const std::uint32_t pass = pass_;
  for (std::size_t r = 0; r < roots_.size(); ++r) resync_root(r, pass, out);
  landing_.reset();
  // Every directory found again was marked with a pass of this resync.
  for (Root& root : roots_) {
    if (root.node != nullptr) root.node->seen = pass_;
  }
  dir_fds_.clear();
  forget_watches(tree_.remove_unseen(pass));
}

void InotifyReader::resync_root(std::size_t r, std::uint32_t pass,
                                RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  const bool exists = lstat(root.path.c_str(), &st) == 0;
  if (exists && root.node != nullptr && st.st_dev == root.dev &&
      st.st_ino == root.ino) {
    root.node->seen = pass;
    if (root.is_dir) {
      std::string path = root.path;
      if (OpenResult at = open_dir_at(AT_FDCWD, path.c_str())) {
        walk(root.node, std::move(at.fd), path, WalkMode::Resync, out);
      }
    }
  } else {
    detach_root(r, out);
    if (exists) attach_root(r, WalkMode::Resync, out);
  }
  set_anchor(r);
}

// ---------------------------------------------------------------- watches

InotifyReader::Watched InotifyReader::add_watch(const std::string& path,
                                                std::uint32_t mask) {
  const Watched watched = kernel_watch(path.c_str(), mask);
  if (watched.refused_for_limit()) limit_.refused(path);
  return watched;
}

InotifyReader::Watched InotifyReader::add_dir_watch(int dir_fd,
                                                    const std::string& path) {
  // The descriptor was opened without following links, so following the
  // descriptor's own link here reaches exactly that directory.
  const Watched watched =
      have_proc_fds()
          ? kernel_watch(fd_path(dir_fd).c_str(), kDirMask & ~IN_DONT_FOLLOW)
          : kernel_watch(path.c_str(), kDirMask);
  if (watched.refused_for_limit()) limit_.refused(path);
  return watched;
}

void InotifyReader::remove_watches(const std::vector<int>& wds) noexcept {
  for (int wd : wds) {
    // The kernel may have dropped the watch already; that is not an error.
    if (!roots_.is_anchor(wd)) kernel_unwatch(wd);
  }
}

void InotifyReader::forget(WatchNode* node) {
  settler_.cancel(node);
  unsettled_.erase(node);
  if (node->root >= 0) {
    roots_[static_cast<std::size_t>(node->root)].node = nullptr;
  }
  forget_watches(tree_.remove(node));
}

void InotifyReader::forget_watches(const std::vector<int>& wds) {
  for (int wd : wds) {
    types_.forget_dir(wd);
    rescans_.forgive(wd);
  }
  dir_fds_.drop(wds);
  remove_watches(wds);
}

OpenResult InotifyReader::open_node(const WatchNode* node) {
  return open_node_dir(
      node, [this](int fd, const WatchNode* n) { return is_node_dir(fd, n); });
}

bool InotifyReader::is_node_dir(int fd, const WatchNode* node) {
  // The kernel gives back the watch it already has on the same directory,
  // so a directory that is not the node's shows as another descriptor.
  const int wd =
      kernel_watch(fd_path(fd).c_str(), kDirMask & ~IN_DONT_FOLLOW).wd;
  if (wd == node->wd) return true;
  if (wd >= 0 && tree_.find(wd) == nullptr && !roots_.is_anchor(wd)) {
    kernel_unwatch(wd);
  }
  return false;
}

InotifyReader::Standing InotifyReader::stands_at(const WatchNode* node,
                                                 int parent_wd,
                                                 const std::string& name) {
  const WatchNode* parent = tree_.find(parent_wd);
  if (parent == nullptr) return Standing::No;
  if (!have_proc_fds()) return Standing::Unsure;
  const int dir = dir_fd(parent);
  if (dir < 0) return Standing::Unsure;
  const OpenResult there = open_dir_at(dir, name.c_str());
  return there && is_node_dir(there.fd.get(), node) ? Standing::Yes
                                                    : Standing::No;
}

int InotifyReader::dir_fd(const WatchNode* node) {
  if (const int kept = dir_fds_.find(node->wd); kept >= 0) return kept;
  OpenResult dir = open_node(node);
  if (!dir) return -1;
  return dir_fds_.keep(node->wd, std::move(dir.fd));
}

FSEventStreamEventFlags InotifyReader::entry_type(const WatchNode* node,
                                                  std::string_view name,
                                                  ItemType type) {
  // Once open, the descriptor is the directory wherever it has moved since,
  // so even a directory whose move is not settled can be asked.
  const int dir = type == ItemType::Lookup ? dir_fd(node) : -1;
  return item_type_bit(type, false, dir, std::string(name).c_str());
}

IgnoreVerdict InotifyReader::ignore_verdict(std::string_view path,
                                            bool is_dir) const {
  if (!ignore_ || ignore_->empty()) return IgnoreVerdict::Keep;
  const Root* root = roots_.root_above(path);
  if (root == nullptr) return IgnoreVerdict::Keep;
  const std::size_t skip = root->path == "/" ? 1 : root->path.size() + 1;
  return ignore_->verdict(path.substr(skip), is_dir);
}

}  // namespace treewatch
