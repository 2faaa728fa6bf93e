#include "platform/linux/inotify_reader.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/inotify_flags.h"
#include "platform/linux/inotify_limits.h"

namespace treewatch {
namespace {

// IN_EXCL_UNLINK: a file that is unlinked while open elsewhere stops
// producing events for a directory it no longer is in.
// IN_MASK_ADD: a directory already watched is watched again often (a walk
// meets it, an open checks which watch it has), and without the flag the
// kernel replaces the mask by clearing it first, so that an event that
// comes at that instant is dropped without a trace.
constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
    IN_EXCL_UNLINK | IN_MASK_ADD;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
// An ancestor is watched only for its entries coming and going; IN_MASK_ADD
// leaves alone any other interest in the same directory.
constexpr std::uint32_t kAnchorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
    IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;

// The events that take an entry's name away.
constexpr std::uint32_t kLeaving = IN_DELETE | IN_MOVED_FROM;

// After this many blocks of events in one turn the run loop gets control
// back, so that a stop is seen even while changes keep coming.
constexpr int kMaxReadsPerTurn = 16;
// While it applies a block, the reader moves the kernel's queue into its
// share's after every so many events: applying is slower than writers can
// make changes, and the kernel's queue is short.
constexpr int kFillEvery = 256;
// Debts that cannot be paid yet are tried again after a while, less often
// the longer they stay.
constexpr int kFirstRetryMs = 20;
constexpr int kLastRetryMs = 1000;
// A directory a walk saw whose place cannot be checked yet (a move of a
// directory above it is still to come) is looked at again at each retry
// this many times, and then taken for gone.
constexpr int kMaxSettleTries = 8;

bool is_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.starts_with(dir) &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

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

// Whether the kernel resolves paths for us without following links.
std::atomic<bool> have_openat2{true};

// The directory at rel (components separated by '/') below the directory
// open as at, following no symbolic link on the way. rel may be longer
// than PATH_MAX: it is opened a part at a time.
UniqueFd open_beneath(int at, std::string_view rel) {
  UniqueFd current;
  int base = at;
  while (!rel.empty()) {
    std::string_view part = rel;
    if (have_openat2.load(std::memory_order_relaxed)) {
      if (part.size() >= PATH_MAX) {
        const std::size_t cut = part.rfind('/', PATH_MAX - 1);
        part = part.substr(0, cut == std::string_view::npos || cut == 0
                                  ? part.find('/')
                                  : cut);
      }
    } else {
      part = part.substr(0, part.find('/'));
    }
    const std::string text(part);
    UniqueFd next;
    if (have_openat2.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long fd =
          ::syscall(SYS_openat2, base, text.c_str(), &how, sizeof how);
      if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
        // An older kernel, or a sandbox that forbids the call: one
        // component at a time instead.
        have_openat2.store(false, std::memory_order_relaxed);
        continue;
      }
      next.reset(static_cast<int>(fd));
    } else {
      next = open_dir(base, text.c_str());
    }
    if (!next) return next;
    current = std::move(next);
    base = current.get();
    rel.remove_prefix(std::min(rel.size(), part.size() + 1));
  }
  if (!current) current.reset(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  return current;
}

bool no_descriptor_left(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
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
  if (!found_.empty()) retry_ms_ = 0;
  return {};
}

// ---------------------------------------------------------------- watches

int InotifyReader::add_watch(const std::string& path, std::uint32_t mask) {
  const int wd = inotify_->add_watch(path.c_str(), mask);
  if (wd < 0 && errno == ENOSPC) report_limit(path);
  return wd;
}

int InotifyReader::add_dir_watch(int dir_fd, const std::string& path) {
  int wd = -1;
  if (have_proc_fds()) {
    // The descriptor was opened without following links, so following the
    // descriptor's own link here reaches exactly that directory.
    wd = inotify_->add_watch(fd_path(dir_fd).c_str(),
                             kDirMask & ~IN_DONT_FOLLOW);
  } else {
    wd = inotify_->add_watch(path.c_str(), kDirMask);
  }
  if (wd < 0 && errno == ENOSPC) report_limit(path);
  return wd;
}

void InotifyReader::report_limit(const std::string& path) {
  ++refusals_;
  if (!limit_episode_) {
    limit_episode_ = true;
    limit_news_ = true;
  }
  if (limit_reported_) return;
  limit_reported_ = true;
  // The caller reads errno after this.
  const int error = errno;
  const long limit = inotify_limit("watches");
  const long suggested = std::max(524288L, limit * 4);
  std::fprintf(stderr,
               "treewatch: cannot watch %s: the inotify watch limit "
               "fs.inotify.max_user_watches (%ld) is reached; what it leaves "
               "out is watched once watches are free, or raise it, for "
               "example with: sysctl fs.inotify.max_user_watches=%ld\n",
               path.c_str(), limit, suggested);
  errno = error;
}

bool InotifyReader::take_limit_news() noexcept {
  return std::exchange(limit_news_, false);
}

bool InotifyReader::limit_owed() const noexcept {
  if (!over_limit_.empty()) return true;
  return std::any_of(roots_.begin(), roots_.end(), [](const Root& root) {
    return root.over_limit || root.anchor_over_limit;
  });
}

void InotifyReader::retry_over_limit(RecordBatch& out) {
  // The limit counts watches, not directories: once one is refused, the
  // rest would be too, so a round ends at the first refusal.
  const std::uint64_t refused = refusals_;
  for (std::size_t r = 0; r < roots_.size() && refusals_ == refused; ++r) {
    Root& root = roots_[r];
    if (root.over_limit) {
      attach_root(r, WalkMode::Silent, out);
      if (root.node != nullptr) {
        // Changes made in it while it was left out were not seen.
        out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
      } else if (refusals_ == refused) {
        root.over_limit = false;  // gone meanwhile: its anchor tells of it
      }
    }
    if (root.anchor_over_limit && refusals_ == refused) set_anchor(r);
  }
  const std::vector<EntryKey> owed(over_limit_.begin(), over_limit_.end());
  for (const EntryKey& key : owed) {
    if (refusals_ != refused) break;
    WatchNode* parent = tree_.find(key.wd);
    if (parent == nullptr) {
      over_limit_.erase(key);  // it left the tree with its parent
      continue;
    }
    if (!tree_.path_of(parent, path_)) continue;  // placed by a later read
    append_component(path_, key.name);
    const int error =
        walk_entry(parent, key.name, path_, WalkMode::Silent, false, out);
    if (refusals_ != refused) break;  // refused again: owed still
    // A parent that could not be opened, or no descriptor left, leaves the
    // debt to the next round.
    if (error < 0 || no_descriptor_left(error)) continue;
    // Watched, its debt paid as it was entered (with a Rescan); or gone,
    // no longer a directory, unreadable (which has its own report), or
    // watched already by another way: nothing is owed for the limit.
    over_limit_.erase(key);
  }
  if (!limit_owed()) limit_episode_ = false;
}

void InotifyReader::report_unreadable(const std::string& path, int error) {
  std::fprintf(stderr,
               "treewatch: cannot watch %s: %s; it is watched as soon as it "
               "can be read\n",
               path.c_str(), std::strerror(error));
}

IgnoreVerdict InotifyReader::ignore_verdict(std::string_view path,
                                            bool is_dir) const {
  if (!ignore_ || ignore_->empty()) return IgnoreVerdict::Keep;
  for (const Root& root : roots_) {
    if (path.size() <= root.path.size() || !is_inside(path, root.path)) {
      continue;
    }
    const std::size_t skip = root.path == "/" ? 1 : root.path.size() + 1;
    return ignore_->verdict(path.substr(skip), is_dir);
  }
  return IgnoreVerdict::Keep;
}

void InotifyReader::remove_watches(const std::vector<int>& wds) noexcept {
  for (int wd : wds) {
    // The kernel may have dropped the watch already; that is not an error.
    if (anchors_.count(wd) == 0) inotify_->rm_watch(wd);
  }
}

void InotifyReader::forget(WatchNode* node) {
  settler_.cancel(node);
  unsettled_.erase(node);
  if (node->root >= 0)
    roots_[static_cast<std::size_t>(node->root)].node = nullptr;
  const std::vector<int> wds = tree_.remove(node);
  for (int wd : wds) {
    kinds_.erase(wd);
    fresh_.erase(wd);
    rescan_.erase(wd);
  }
  if (!dir_fds_.empty()) {
    std::erase_if(dir_fds_, [&](const DirFd& d) {
      return std::find(wds.begin(), wds.end(), d.wd) != wds.end();
    });
  }
  remove_watches(wds);
}

void InotifyReader::note_type(int wd, std::string_view name,
                              FSEventStreamEventFlags type) {
  const bool plain =
      type == kFSEventStreamEventFlagItemIsDir ||
      (type == kFSEventStreamEventFlagItemIsFile && fresh_.count(wd) == 0);
  const auto it = kinds_.find(wd);
  if (plain && it == kinds_.end()) return;
  auto& names = plain ? it->second : kinds_[wd];
  const auto at = std::find_if(names.begin(), names.end(),
                               [&](const auto& n) { return n.first == name; });
  if (!plain) {
    if (at == names.end()) {
      names.emplace_back(name, type);
    } else {
      at->second = type;
    }
    return;
  }
  if (at == names.end()) return;
  names.erase(at);
  if (names.empty()) kinds_.erase(it);
}

FSEventStreamEventFlags InotifyReader::take_type(int wd,
                                                 std::string_view name) {
  // In a directory watched just now, an entry may have come and gone
  // between the watch and the walk's look, unseen by either.
  const FSEventStreamEventFlags unknown =
      fresh_.count(wd) != 0 ? 0 : kFSEventStreamEventFlagItemIsFile;
  const auto it = kinds_.find(wd);
  if (it == kinds_.end()) return unknown;
  auto& names = it->second;
  const auto at = std::find_if(names.begin(), names.end(),
                               [&](const auto& n) { return n.first == name; });
  if (at == names.end()) return unknown;
  const FSEventStreamEventFlags type = at->second;
  names.erase(at);
  if (names.empty()) kinds_.erase(it);
  return type;
}

void InotifyReader::forget_entry(const EntryKey& key) {
  scanned_.erase(key);
  if (const auto it = found_at_.find(key); it != found_at_.end()) {
    found_[it->second].wd = -1;
    found_at_.erase(it);
  }
  unreadable_.erase(key);
  unopened_.erase(key);
  over_limit_.erase(key);
}

void InotifyReader::forget_fresh() {
  // Once the queue has been read to its end, every entry made before the
  // walks has been seen; files need no note any more.
  for (int wd : fresh_) {
    const auto it = kinds_.find(wd);
    if (it == kinds_.end()) continue;
    std::erase_if(it->second, [](const auto& n) {
      return n.second == kFSEventStreamEventFlagItemIsFile;
    });
    if (it->second.empty()) kinds_.erase(it);
  }
  fresh_.clear();
}

UniqueFd InotifyReader::open_node(const WatchNode* node) {
  std::vector<const WatchNode*> chain;
  for (const WatchNode* n = node; n != nullptr; n = n->parent) {
    chain.push_back(n);
  }
  if (chain.back()->root < 0) {
    errno = ENOENT;  // moved away, its fate not yet known
    return {};
  }
  UniqueFd fd = open_dir(AT_FDCWD, chain.back()->name.c_str());
  if (!fd) return fd;
  if (chain.size() > 1) {
    std::string rel;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
      if (!rel.empty()) rel.push_back('/');
      rel.append((*it)->name);
    }
    fd = open_beneath(fd.get(), rel);
    if (!fd) return fd;
  }
  if (!have_proc_fds() || is_node_dir(fd.get(), node)) return fd;
  errno = ESTALE;
  return {};
}

bool InotifyReader::is_node_dir(int fd, const WatchNode* node) {
  // The kernel gives back the watch it already has on the same directory,
  // so a directory that is not the node's shows as another descriptor.
  const int wd =
      inotify_->add_watch(fd_path(fd).c_str(), kDirMask & ~IN_DONT_FOLLOW);
  if (wd == node->wd) return true;
  if (wd >= 0 && tree_.find(wd) == nullptr && anchors_.count(wd) == 0) {
    inotify_->rm_watch(wd);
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
  const UniqueFd fd = open_dir(dir, name.c_str());
  return fd && is_node_dir(fd.get(), node) ? Standing::Yes : Standing::No;
}

int InotifyReader::dir_fd(const WatchNode* node) {
  for (const DirFd& d : dir_fds_) {
    if (d.wd == node->wd) return d.fd.get();
  }
  // Bursts name a few directories many times each: a few stay open.
  constexpr std::size_t kOpenDirs = 8;
  UniqueFd fd = open_node(node);
  if (!fd) return -1;
  if (dir_fds_.size() == kOpenDirs) dir_fds_.erase(dir_fds_.begin());
  dir_fds_.push_back(DirFd{node->wd, std::move(fd)});
  return dir_fds_.back().fd.get();
}

FSEventStreamEventFlags InotifyReader::entry_type(const WatchNode* node,
                                                  std::string_view name,
                                                  ItemType type) {
  // Once open, the descriptor is the directory wherever it has moved since,
  // so even a directory whose move is not settled can be asked.
  const int dir = type == ItemType::Lookup ? dir_fd(node) : -1;
  return item_type_bit(type, false, dir, std::string(name).c_str());
}

// ---------------------------------------------------------------- walking

void InotifyReader::walk(WatchNode* node, UniqueFd fd, std::string& path,
                         WalkMode mode, RecordBatch& out) {
  out_ = &out;
  walker_.walk(node, std::move(fd), path, mode);
  out_ = nullptr;
}

int InotifyReader::walk_entry(WatchNode* parent, std::string_view name,
                              std::string& path, WalkMode mode, bool arriving,
                              RecordBatch& out) {
  UniqueFd dir = open_node(parent);
  if (!dir) {
    const int error = errno;
    if (no_descriptor_left(error)) {
      out_ = &out;
      unopened(parent, name, path, error);
      out_ = nullptr;
      return -1;
    }
    // The parent's place in the tree is out of date: a rename of it or of
    // an ancestor is still in the queue. Once it has been read, the parent
    // is rescanned where it then is.
    owe_rescan(parent);
    return -1;
  }
  UniqueFd fd = open_dir(dir.get(), std::string(name).c_str());
  const int error = errno;
  dir.reset();
  out_ = &out;
  if (!fd) {
    unopened(parent, name, path, error);
    out_ = nullptr;
    return error;
  }
  ++pass_;
  arriving_ = arriving;
  WatchNode* child = enter(parent, name, fd.get(), path, mode);
  arriving_ = false;
  out_ = nullptr;
  if (child != nullptr) walk(child, std::move(fd), path, mode, out);
  return 0;
}

void InotifyReader::entry(WatchNode* dir, std::string_view name,
                          FSEventStreamEventFlags type, const std::string& path,
                          WalkMode mode) {
  if (ignore_verdict(path, type == kFSEventStreamEventFlagItemIsDir) ==
      IgnoreVerdict::Ignore) {
    return;
  }
  note_type(dir->wd, name, type);
  if (mode == WalkMode::Created) found(dir, name, type);
}

void InotifyReader::found(const WatchNode* dir, std::string_view name,
                          FSEventStreamEventFlags type) {
  EntryKey key{dir->wd, std::string(name)};
  scanned_.insert(key);
  const auto [it, added] = found_at_.try_emplace(std::move(key), found_.size());
  if (!added) return;
  found_.push_back(Found{dir->wd, std::string(name), type});
}

void InotifyReader::report_found(RecordBatch& out) {
  // Named by where their directories are once the queue has been read: a
  // walk may have read a directory under a name that a rename still in the
  // queue had already changed.
  for (const Found& f : found_) {
    const WatchNode* dir = f.wd >= 0 ? tree_.find(f.wd) : nullptr;
    if (dir == nullptr || !tree_.path_of(dir, path_)) continue;
    append_component(path_, f.name);
    out.add(path_, kFSEventStreamEventFlagItemCreated | f.type);
  }
  found_.clear();
  found_at_.clear();
}

WatchNode* InotifyReader::enter(WatchNode* dir, std::string_view name, int fd,
                                const std::string& path, WalkMode& mode) {
  const bool arriving = std::exchange(arriving_, false);
  if (ignore_verdict(path, true) != IgnoreVerdict::Keep) return nullptr;
  const int wd = add_dir_watch(fd, path);
  if (wd < 0) {
    // Reported once, when first left out, and watched once the limit
    // lets it.
    if (errno == ENOSPC &&
        over_limit_.insert(EntryKey{dir->wd, std::string(name)}).second &&
        out_ != nullptr) {
      out_->add(path, kFSEventStreamEventFlagMustScanSubDirs);
    }
    return nullptr;
  }
  WatchNode* node = tree_.find(wd);
  if (node == nullptr) {
    const EntryKey key{dir->wd, std::string(name)};
    unreadable_.erase(key);
    unopened_.erase(key);
    node = tree_.add_child(dir, wd, std::string(name));
    if (!starting_) fresh_.insert(wd);
    node->seen = pass_;
    if (over_limit_.erase(key) != 0) {
      // It was there all along, left out for the limit: what it holds is
      // not new, but its changes meanwhile were not seen.
      if (out_ != nullptr) {
        out_->add(path, kFSEventStreamEventFlagMustScanSubDirs);
      }
      mode = WalkMode::Silent;
    } else if (mode == WalkMode::Rescan) {
      // What a rescan finds was not there, or not watched, before.
      found(dir, name, kFSEventStreamEventFlagItemIsDir);
      mode = WalkMode::Created;
    } else if (mode == WalkMode::Reattach) {
      mode = WalkMode::Silent;
    }
    return node;
  }
  // Another path's root: watched already, and walking it again could loop.
  if (node->root >= 0) return nullptr;
  const bool here = node->parent == dir && node->name == name;
  if (node->seen == pass_) {
    // Reached twice in one walk: a bind mount of an ancestor, or a
    // directory moved while the walk went on, whose move out of its old
    // place may come without a pair if it landed here before this watch
    // went in.
    if (!here) settler_.sighted(node, dir->wd, std::string(name));
    return nullptr;
  }
  if (here) {
    if (mode != WalkMode::Reattach && mode != WalkMode::Resync) return nullptr;
    node->seen = pass_;
    return node;
  }
  if ((arriving && settler_.pending_below(node)) || mode == WalkMode::Resync) {
    // It belongs here now: the event being handled brought it back from
    // outside, or events were lost. One the model has in the tree is not
    // what the event brought, but a later arrival that the queue still
    // has to move here.
    tree_.attach(node, dir, std::string(name));
    settler_.cancel(node);
    drop_held_below(node);
    node->seen = pass_;
    if (mode != WalkMode::Resync) mode = WalkMode::Reattach;
    return node;
  }
  // The queue may still hold the move that brings it here, and changes in
  // it from before: it stays where the model has it until the queue has
  // been read. If no move brings it here by then, the sighting does.
  settler_.sighted(node, dir->wd, std::string(name));
  return nullptr;
}

void InotifyReader::unopened(WatchNode* dir, std::string_view name,
                             const std::string& path, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    return;  // gone, or no longer a directory: its event is in the queue
  }
  if (ignore_verdict(path, true) != IgnoreVerdict::Keep) return;
  EntryKey key{dir->wd, std::string(name)};
  if (no_descriptor_left(error)) {
    owe_rescan(dir);
    if (!unopened_.insert(std::move(key)).second) return;
    out_->add(path, kFSEventStreamEventFlagMustScanSubDirs);
    std::fprintf(stderr,
                 "treewatch: cannot watch %s: %s; trying again until it is "
                 "watched\n",
                 path.c_str(), std::strerror(error));
    return;
  }
  if (!unreadable_.insert(std::move(key)).second) return;
  out_->add(path, kFSEventStreamEventFlagMustScanSubDirs);
  report_unreadable(path, error);
}

void InotifyReader::lost(WatchNode* dir) { owe_rescan(dir); }

void InotifyReader::owe_rescan(const WatchNode* node) {
  rescan_.insert(node->wd);
}

void InotifyReader::pay_debts(RecordBatch& out) {
  if (!rescan_.empty()) {
    const std::vector<int> owed(rescan_.begin(), rescan_.end());
    rescan_.clear();
    for (int wd : owed) {
      WatchNode* node = tree_.find(wd);
      if (node == nullptr) continue;  // it left the tree
      UniqueFd fd = open_node(node);
      if (!fd || !tree_.path_of(node, path_)) {
        rescan_.insert(wd);
        continue;
      }
      ++pass_;
      node->seen = pass_;
      walk(node, std::move(fd), path_, WalkMode::Rescan, out);
    }
  }
  if (limit_episode_) retry_over_limit(out);
  // A directory no longer waiting was placed by an event meanwhile.
  std::erase_if(unsettled_,
                [&](const auto& u) { return !settler_.pending(u.first); });
  if (rescan_.empty() && unsettled_.empty() && !limit_episode_) {
    retry_ms_ = -1;
    backoff_ms_ = 0;
  } else {
    backoff_ms_ = std::min(kLastRetryMs,
                           backoff_ms_ == 0 ? kFirstRetryMs : backoff_ms_ * 2);
    retry_ms_ = backoff_ms_;
  }
}

// ---------------------------------------------------------------- roots

int InotifyReader::attach_root(std::size_t r, WalkMode mode, RecordBatch& out) {
  Root& root = roots_[r];
  struct stat st {};
  if (lstat(root.path.c_str(), &st) != 0) return 0;
  const bool dir = S_ISDIR(st.st_mode);
  UniqueFd fd;
  int wd = -1;
  if (dir) {
    fd = open_dir(AT_FDCWD, root.path.c_str());
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    wd = add_dir_watch(fd.get(), root.path);
  } else {
    wd = add_watch(root.path, kFileMask);
  }
  if (wd < 0 && errno == ENOSPC) {
    // It exists: no record makes it anew when it is watched at last.
    if (!std::exchange(root.over_limit, true)) {
      out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
    }
    return 0;
  }
  if (wd < 0) return errno == ENOENT ? 0 : errno;
  root.over_limit = false;
  // The same object reached by another path of the list (a hard link, a
  // bind mount) is reported under the path that watched it first, and its
  // own changes under both.
  if (const WatchNode* other = tree_.find(wd)) {
    if (other->root >= 0) root.alias_of = other->root;
    return 0;
  }
  root.alias_of = -1;
  root.node = tree_.add_root(wd, static_cast<int>(r), root.path);
  ++pass_;
  root.node->seen = pass_;
  root.is_dir = dir;
  root.dev = st.st_dev;
  root.ino = st.st_ino;
  if (dir) {
    std::string path = root.path;
    walk(root.node, std::move(fd), path, mode, out);
  }
  return 0;
}

void InotifyReader::detach_root(std::size_t r, RecordBatch& out) {
  if (roots_[r].node == nullptr) return;
  forget(roots_[r].node);
  // A root that shared this one's watch needs a watch of its own now.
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
    report_unreadable(root.path, error);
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
    const int wd = inotify_->add_watch(dir.c_str(), kAnchorMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        // The ancestor is outside the path, so no record names it.
        report_limit(dir);
        root.anchor_over_limit = true;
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
  if (tree_.find(wd) == nullptr) inotify_->rm_watch(wd);
}

// ---------------------------------------------------------------- events

InotifyShare::Events InotifyReader::next_events() noexcept {
  InotifyShare::Events events = std::exchange(rest_, {});
  if (events.size == 0) events = inotify_->next();
  if (read_bytes_ == 0 || events.size <= read_bytes_) return events;
  // Whole events up to the cap, and at least one; the rest of the block,
  // lent by the share until its next call, is taken next.
  std::size_t cut = 0;
  while (cut + sizeof(inotify_event) <= events.size) {
    inotify_event header{};
    std::memcpy(&header, events.data + cut, sizeof header);
    const std::size_t next = cut + sizeof header + header.len;
    if (cut > 0 && next > read_bytes_) break;
    cut = next;
  }
  rest_ = InotifyShare::Events{events.data + cut, events.size - cut};
  events.size = cut;
  return events;
}

bool InotifyReader::drain(const std::function<bool(RecordBatch&)>& deliver) {
  RecordBatch batch;
  bool retried = false;
  int applied = 0;
  for (int reads = 0; reads < kMaxReadsPerTurn;) {
    const InotifyShare::Events events = next_events();
    if (events.size > 0) {
      ++reads;
      ++reads_;
      retried = false;
      const char* const bytes = events.data;
      const std::size_t n = events.size;
      const auto each_event = [&](auto&& fn) {
        for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
          inotify_event event{};
          std::memcpy(&event, bytes + at, sizeof event);
          const char* name = bytes + at + sizeof event;
          fn(event, std::string_view(name, strnlen(name, event.len)));
          at += sizeof event + event.len;
        }
      };
      std::size_t index = 0;
      // The kernel tells a moved directory's own watch right after the pair
      // of its move.
      std::optional<std::uint32_t> landed;
      each_event([&](const inotify_event& event, std::string_view name) {
        const std::size_t i = index++;
        if (name.empty()) {
          if ((event.mask & IN_MOVE_SELF) != 0 && landed) {
            self_moved_[*landed] = event.wd;
            landed.reset();
          }
          return;
        }
        landed.reset();
        if ((event.mask & (IN_MOVED_TO | IN_ISDIR)) ==
            (IN_MOVED_TO | IN_ISDIR)) {
          landed = event.cookie;
        }
        const bool arrives = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                             (event.mask & IN_ISDIR) == 0;
        const bool leaves = (event.mask & kLeaving) != 0;
        const bool dir_lands =
            (event.mask & (IN_MOVED_TO | IN_ISDIR)) == (IN_MOVED_TO | IN_ISDIR);
        if (!arrives && !leaves && !dir_lands && arrived_.empty()) return;
        EntryKey key{event.wd, std::string(name)};
        if (const auto it = arrived_.find(key); it != arrived_.end()) {
          if ((event.mask & IN_MODIFY) != 0) written_.insert(it->second);
          arrived_.erase(it);
        }
        if (leaves) ++leaving_[key];
        if (dir_lands) dir_moves_to_[event.cookie] = key;
        if (arrives) arrived_[std::move(key)] = i;
      });
      arrived_.clear();
      event_index_ = 0;
      each_event([&](const inotify_event& event, std::string_view name) {
        if ((event.mask & kLeaving) != 0 && !name.empty()) {
          const auto it = leaving_.find(EntryKey{event.wd, std::string(name)});
          if (it != leaving_.end() && --it->second == 0) leaving_.erase(it);
        }
        handle(event, name, batch);
        if (++applied % kFillEvery == 0) inotify_->fill();
        ++event_index_;
      });
      leaving_.clear();
      unknown_dirs_.clear();
      landed_over_unknown_.clear();
      dir_moves_to_.clear();
      self_moved_.clear();
      written_.clear();
      dir_fds_.clear();
      settle_moves(false, batch);
      report_held(batch);
      pay_debts(batch);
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
    if (landing_) settle_landing(batch);
    settle_moves(true, batch);
    report_held(batch);
    // Every event queued before the walks so far has been read now: what
    // they found can be named where it is, and no creation event of theirs
    // is still to come. What the rescans below find waits for the next
    // turn, which comes at once.
    report_found(batch);
    scanned_.clear();
    forget_fresh();
    pay_debts(batch);
    if (!found_.empty()) retry_ms_ = 0;
    if (!batch.empty()) deliver(batch);
    return true;
  }
  return false;
}

void InotifyReader::settle_moves(bool every_one, RecordBatch& out) {
  std::vector<MoveSettler::Settled> due = settler_.due(reads_, every_one);
  // A walk that puts one directory back may see another of these inside
  // it, so the sightings are looked at again until none is new.
  for (bool progress = !due.empty(); progress;) {
    progress = false;
    for (MoveSettler::Settled& settled : due) {
      if (settled.node == nullptr) continue;
      if (!settled.seen) settled.seen = settler_.take_sighting(settled.node);
      if (!settled.seen) continue;
      const Reattached result = every_one
                                    ? reattach(settled.node, *settled.seen, out)
                                    : Reattached::Unsure;
      if (result == Reattached::NotThere ||
          (result == Reattached::Unsure && every_one &&
           ++unsettled_[settled.node] > kMaxSettleTries)) {
        settled.seen.reset();
        continue;
      }
      if (result == Reattached::Unsure) {
        // Seen during this very settling, or where the model's path to the
        // place no longer leads, because a move of a directory above it
        // came after the queue was read to its end: it waits for the next
        // read, like the others a walk saw.
        settler_.lost_place(settled.node, reads_);
        settler_.sighted(settled.node, settled.seen->parent_wd,
                         std::move(settled.seen->name));
      } else {
        unsettled_.erase(settled.node);
      }
      settled.node = nullptr;
      progress = true;
    }
  }
  // Moved out of the tree: nothing inside it is reported any more.
  for (const MoveSettler::Settled& settled : due) {
    if (settled.node != nullptr) forget(settled.node);
  }
}

InotifyReader::Reattached InotifyReader::reattach(
    WatchNode* node, const MoveSettler::Sighting& seen, RecordBatch& out) {
  // A walk saw it inside the tree after it left its old place, where no
  // watch could see it arrive: it is there if the kernel's watch says so.
  WatchNode* parent = tree_.find(seen.parent_wd);
  if (parent == nullptr) return Reattached::NotThere;
  // Without the place's parent where the model has it, nothing can be
  // told yet.
  if (!tree_.path_of(parent, path_)) return Reattached::Unsure;
  UniqueFd dir = open_node(parent);
  if (!dir) return Reattached::Unsure;
  UniqueFd fd = open_dir(dir.get(), seen.name.c_str());
  dir.reset();
  if (!fd) return Reattached::NotThere;
  append_component(path_, seen.name);
  if (add_dir_watch(fd.get(), path_) != node->wd) {
    return Reattached::NotThere;
  }
  tree_.attach(node, parent, seen.name);
  ++pass_;
  node->seen = pass_;
  walk(node, std::move(fd), path_, WalkMode::Reattach, out);
  out.add(path_, kFSEventStreamEventFlagItemRenamed |
                     kFSEventStreamEventFlagItemIsDir);
  drop_held_below(node);
  return Reattached::Yes;
}

void InotifyReader::handle(const inotify_event& event, std::string_view name,
                           RecordBatch& out) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow(out);
    return;
  }
  other_leaves_ = false;
  follow_landing(event, name, out);
  if (anchors_.count(event.wd) != 0) {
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

namespace {

// The kernel numbers renames from one counter for the whole machine, so
// renames elsewhere may take numbers between an exchange's two halves.
constexpr std::uint32_t kExchangeCookieSpan = 1024;

bool exchange_cookie(std::uint32_t first, std::uint32_t second) noexcept {
  const std::uint32_t after = second - first;  // wraps as the counter does
  return after >= 1 && after <= kExchangeCookieSpan;
}

}  // namespace

void InotifyReader::follow_landing(const inotify_event& event,
                                   std::string_view name, RecordBatch& out) {
  if (!landing_) return;
  Landing& landing = *landing_;
  if (name.empty() && event.wd == landing.displaced_wd &&
      (event.mask & (IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED)) != 0) {
    // Renamed over: the kernel tells the directory that was there of its
    // lost link at once, before the moved one hears of its move; an
    // exchange tells it nothing. Its own removal may come much later, while
    // anything holds it open.
    if ((event.mask & IN_IGNORED) == 0) {
      if (WatchNode* gone = tree_.find(landing.displaced_wd)) forget(gone);
    }
    landing.displaced_wd = -1;
  } else if (name.empty() && event.wd == landing.wd &&
             (event.mask & IN_MOVE_SELF) != 0) {
    landing.confirmed = true;
  } else if ((landing.displaced_wd >= 0 ||
              (landing.found && !landing.confirmed)) &&
             event.wd == landing.parent_wd &&
             (event.mask & (IN_MOVED_FROM | IN_ISDIR)) ==
                 (IN_MOVED_FROM | IN_ISDIR) &&
             exchange_cookie(landing.cookie, event.cookie) &&
             name == landing.name) {
    // The other half of an exchange: the kernel takes its cookie soon
    // after the first's, in the same call. It moves on the one kept here,
    // the older of the two at the name. A rename of the name that follows
    // a rename over it has a cookie of its own call, and the one that was
    // there then has no word of its link only if a walk watched it after
    // it was replaced; the present tells that case. The moved one may have
    // had no word from its own watch either, for the same reason. Where
    // the model had nothing here before, what leaves is not known to it.
    other_leaves_ = landing.displaced_wd < 0;
    landing_.reset();
    return;
  } else {
    settle_landing(out);
    return;
  }
  if (landing.confirmed && landing.displaced_wd < 0) landing_.reset();
}

void InotifyReader::settle_landing(RecordBatch& out) {
  const Landing landing = std::move(*landing_);
  landing_.reset();
  WatchNode* parent = tree_.find(landing.parent_wd);
  if (parent == nullptr) return;
  const auto still_here = [&](int wd) {
    WatchNode* n = wd >= 0 ? tree_.find(wd) : nullptr;
    return n != nullptr && n->parent == parent && n->name == landing.name
               ? n
               : nullptr;
  };
  if (WatchNode* there = still_here(landing.displaced_wd)) {
    // Neither replaced nor exchanged by what followed: kept only if it
    // stands where the other came from, or that cannot be looked at now.
    const Standing where =
        landing.from_wd >= 0
            ? stands_at(there, landing.from_wd, landing.from_name)
            : Standing::No;
    if (where == Standing::No) forget(there);
  }
  WatchNode* moved = still_here(landing.wd);
  // One the walk found here was looked at in the present already.
  if (landing.confirmed || landing.found || moved == nullptr) return;
  std::string path;
  if (!tree_.path_of(parent, path)) return;
  append_component(path, landing.name);
  // No word from its own watch: if another stands here while the parent is
  // where the model has it, ours goes back to waiting for its place. What
  // stands here is watched, but not moved here: it may be a directory that
  // a later event in the queue brings.
  errno = 0;
  if (!open_node(moved) && errno == ESTALE && open_node(parent)) {
    tree_.detach(moved);
    settler_.lost_place(moved, reads_);
    walk_entry(parent, landing.name, path, WalkMode::Silent, false, out);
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
  detach_root(r, out);
  root.alias_of = -1;
}

void InotifyReader::on_entry_event(WatchNode* node, const inotify_event& event,
                                   std::string_view name, RecordBatch& out) {
  const MaskRule* rule = rule_for(event.mask);
  if (rule == nullptr) return;
  // Below a directory moved away whose fate is not yet known, the tree is
  // kept up to date but nothing is reported: the place is unknown.
  const bool placed = tree_.path_of(node, path_);
  if (placed) append_component(path_, name);
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  const IgnoreVerdict ignore =
      placed ? ignore_verdict(path_, is_dir) : IgnoreVerdict::Keep;
  if (ignore == IgnoreVerdict::Ignore) {
    // Never watched, so only a watched directory moved here is to undo.
    if ((event.mask & IN_MOVED_TO) != 0) {
      const auto first = settler_.moved_to(event.cookie);
      if (first && first->node != nullptr) forget(first->node);
    }
    return;
  }
  const EntryKey key{node->wd, std::string(name)};
  const FSEventStreamEventFlags dir_bit =
      is_dir ? kFSEventStreamEventFlagItemIsDir : 0;

  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    FSEventStreamEventFlags type =
        is_dir ? dir_bit : entry_type(node, name, ItemType::Lookup);
    // Gone already, but written to before anything else befell it: of the
    // types there are, only a file is written to.
    if (type == 0 && written_.count(event_index_) != 0) {
      type = kFSEventStreamEventFlagItemIsFile;
    }
    note_type(node->wd, name, type);
    if ((event.mask & IN_CREATE) != 0) {
      // A walk that reported the entry already made this event's record.
      const bool reported = scanned_.erase(key) != 0;
      if (!reported) {
        emit(node, placed, name, kFSEventStreamEventFlagItemCreated | type,
             out);
      }
      if (!is_dir || tree_.child(node, name) != nullptr) return;
      // What stands at the name now may be a later directory than the one
      // made, if an event still to be handled takes the name away; that
      // event, or the one that brings the next directory here, watches it.
      if (leaving_.count(key) != 0) {
        unknown_dirs_.insert(key);
        return;
      }
      if (placed) {
        walk_entry(node, name, path_, WalkMode::Created, false, out);
      } else {
        owe_rescan(node);
      }
      return;
    }
    const std::optional<MoveSettler::Move> first =
        settler_.moved_to(event.cookie);
    // The old name is gone, so only the new one could tell a link from a
    // file.
    if (first && first->record >= 0 && !is_dir) {
      out.set_flags(static_cast<std::size_t>(first->record),
                    kFSEventStreamEventFlagItemRenamed | type);
    }
    bool moved_here = first && first->node != nullptr;
    if (moved_here && ignore == IgnoreVerdict::KeepUnwatched) {
      // Everything in it is ignored at its new name: it is watched no more.
      forget(first->node);
      moved_here = false;
    }
    if (is_dir) {
      const bool leaves_again = leaving_.count(key) != 0;
      WatchNode* there = tree_.child(node, name);
      WatchNode* displaced = nullptr;
      bool found_here = false;
      if (there != nullptr) {
        if (leaves_again) {
          // An event still to be handled takes the name away. Of an exchange
          // that is the other half, which moves the one here on; after a
          // directory renamed over an empty one, the removal of the old one
          // comes first. Either way the model keeps it here until then, and
          // a directory brought here that is not known is found by a rescan.
          if (!moved_here) owe_rescan(node);
        } else if (moved_here) {
          // Exchanged, or renamed over an empty directory: the events right
          // after this one tell which (see follow_landing). Until then the
          // one here is kept, and the name has two.
          displaced = there;
        } else if (const Standing where =
                       first && first->from_wd >= 0
                           ? stands_at(there, first->from_wd, first->from_name)
                           : Standing::No;
                   where == Standing::Yes) {
          // Exchanged: the one here stands where the other came from, and
          // the other half of the exchange, still to be read, moves it
          // there.
        } else {
          // A walk of the parent may have found it here already; otherwise a
          // directory renamed over an empty one replaces it. Where the name
          // leads nowhere now, the one found here has moved on or gone since,
          // and the queue tells which.
          errno = 0;
          found_here = static_cast<bool>(open_node(there));
          if (found_here) {
            // If the walk's watch came after this move, the kernel says
            // nothing to it of the move, and an exchange's other half, next,
            // moves the one that stood here before, which the walk never
            // saw (see follow_landing).
            if (landing_) settle_landing(out);
            landing_ = Landing{there->wd,
                               -1,
                               node->wd,
                               std::string(name),
                               first ? first->from_wd : -1,
                               first ? first->from_name : std::string(),
                               event.cookie,
                               false,
                               true};
          } else if (errno == ESTALE) {
            forget(there);
          } else if (!found_here) {
            // The parent has moved on, so which one stands here cannot be
            // told now: it is kept, and the parent rescanned where the queue
            // takes it, which watches the other if it stands here.
            found_here = true;
            owe_rescan(node);
          }
        }
      }
      if (moved_here) {
        if (unknown_dirs_.count(key) != 0) {
          landed_over_unknown_[key] =
              EntryKey{first->from_wd, first->from_name};
        }
        tree_.attach(first->node, node, std::string(name));
        // A walk that followed an earlier event opened whatever stood at
        // the old name by then, so the directory the model moves may not
        // be the one the kernel did. The kernel tells the move to the
        // watch of the directory it moved, right after this event; the
        // present is looked at only when it does not (see settle_landing).
        if (!leaves_again) {
          if (landing_) settle_landing(out);
          landing_ = Landing{first->node->wd,
                             displaced != nullptr ? displaced->wd : -1,
                             node->wd,
                             std::string(name),
                             first->from_wd,
                             first->from_name,
                             event.cookie,
                             false,
                             false};
        }
        report_held(out);
      } else if (!found_here && placed) {
        // Moved in from outside (or from a directory that was not watched):
        // watched from now on, its contents not reported as created. The
        // record comes after the walk, so that it also covers what was made
        // in it before its watches were in place. One that an event still
        // to be handled takes away again is watched where that leads; but
        // that event may take away another (the other half of an exchange
        // moves what stood here before), so the parent is rescanned too.
        if (!leaves_again) {
          walk_entry(node, name, path_, WalkMode::Silent, true, out);
        } else {
          unknown_dirs_.insert(key);
          owe_rescan(node);
        }
      } else if (!found_here) {
        owe_rescan(node);
      }
    }
    const std::ptrdiff_t to = emit(
        node, placed, name, kFSEventStreamEventFlagItemRenamed | type, out);
    // Both halves in this batch: they carry the kernel's cookie as their
    // tracker. A half whose partner went out in an earlier batch, or never
    // comes (a move in or out), carries none.
    if (first && first->record >= 0 && to >= 0) {
      out.set_tracker(static_cast<std::size_t>(first->record), event.cookie);
      out.set_tracker(static_cast<std::size_t>(to), event.cookie);
    }
    return;
  }

  if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    forget_entry(key);
    const FSEventStreamEventFlags type =
        is_dir ? dir_bit : take_type(node->wd, name);
    const std::ptrdiff_t index =
        emit(node, placed, name, rule->flags | type, out);
    WatchNode* child =
        is_dir && !other_leaves_ ? tree_.child(node, name) : nullptr;
    if (const auto over = landed_over_unknown_.find(key);
        over != landed_over_unknown_.end()) {
      // Ours came here over a directory the model does not know. If what
      // leaves now goes to where ours came from, this is the other half of
      // an exchange, and what leaves is that one, not ours; the event that
      // brings it there watches it.
      // But a directory renamed over the unknown one and then back looks
      // the same by its pairs; the kernel then tells ours again that it
      // moved, which in an exchange it tells the other one, unwatched.
      const auto to = dir_moves_to_.find(event.cookie);
      const auto self = self_moved_.find(event.cookie);
      const bool ours_moves = child != nullptr && self != self_moved_.end() &&
                              self->second == child->wd;
      if ((event.mask & IN_MOVED_FROM) != 0 && to != dir_moves_to_.end() &&
          to->second == over->second && !ours_moves) {
        child = nullptr;
      }
      landed_over_unknown_.erase(over);
    }
    // What leaves is the one the model does not know only when the model
    // has none here; otherwise that one still stands here.
    if (is_dir && child == nullptr) unknown_dirs_.erase(key);
    if ((event.mask & IN_DELETE) != 0) {
      if (child != nullptr) forget(child);
      return;
    }
    MoveSettler::Move move;
    move.record = index;
    move.read = reads_;
    if (is_dir) {
      move.from_wd = node->wd;
      move.from_name = name;
    }
    if (child != nullptr) {
      // The changes held below it happened inside a directory whose place
      // is not known yet; wherever this move takes it, they belong to that
      // directory, whose record, once it is placed, covers them.
      if (!placed) drop_held_below(child);
      tree_.detach(child);
      move.node = child;
    }
    if (const auto older = settler_.moved_from(event.cookie, move)) {
      if (older->node != nullptr) forget(older->node);
    }
    return;
  }

  // A change of the entry itself: contents or metadata.
  const FSEventStreamEventFlags type =
      is_dir ? dir_bit : entry_type(node, name, rule->type);
  emit(node, placed, name, rule->flags | type, out);
  if ((event.mask & IN_ATTRIB) != 0 && is_dir && placed &&
      unreadable_.erase(key) != 0 && tree_.child(node, name) == nullptr) {
    // Its mode changed: it may be readable now.
    walk_entry(node, name, path_, WalkMode::Rescan, false, out);
  }
}

std::ptrdiff_t InotifyReader::emit(const WatchNode* node, bool placed,
                                   std::string_view name,
                                   FSEventStreamEventFlags flags,
                                   RecordBatch& out) {
  if (placed) return static_cast<std::ptrdiff_t>(out.add(path_, flags));
  held_.push_back(Held{node->wd, std::string(name), flags});
  return -1;
}

void InotifyReader::drop_held_below(const WatchNode* top) {
  // Found again by a walk, it is not known where it was when the held
  // changes happened, only where it is now; a record of it made after the
  // walk covers them instead.
  std::erase_if(held_, [&](const Held& h) {
    for (const WatchNode* n = tree_.find(h.wd); n != nullptr; n = n->parent) {
      if (n == top) return true;
    }
    return false;
  });
}

void InotifyReader::report_held(RecordBatch& out) {
  // Paired: a directory whose move was read in two parts tells what
  // happened in it between them, under the name the move gave it; one that
  // left tells nothing.
  if (held_.empty()) return;
  std::string path;
  std::erase_if(held_, [&](const Held& h) {
    const WatchNode* node = tree_.find(h.wd);
    if (node == nullptr) return true;
    if (!tree_.path_of(node, path)) return !settler_.pending_below(node);
    append_component(path, h.name);
    const bool dir = (h.flags & kFSEventStreamEventFlagItemIsDir) != 0;
    if (ignore_verdict(path, dir) != IgnoreVerdict::Ignore) {
      out.add(path, h.flags);
    }
    return true;
  });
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
  for (std::size_t a = 0; a < roots_.size(); ++a) {
    if (roots_[a].alias_of != r) continue;
    roots_[a].alias_of = -1;
    attach_root(a, WalkMode::Silent, out);
  }
  if (roots_[root].anchor < 0) set_anchor(root);
}

void InotifyReader::on_unmount(WatchNode* node, RecordBatch& out) {
  // Every watch on the unmounted file system gets this event. With the
  // mount table followed, the mount point is reported and walked from
  // there; without it, only at the mount point does the path still lead
  // somewhere: to the directory the mount covered, watched from now on.
  struct stat st {};
  const bool placed = tree_.path_of(node, path_);
  if (mount_fd() >= 0 || !placed || lstat(path_.c_str(), &st) != 0) {
    forget(node);
    return;
  }
  out.add(path_, kFSEventStreamEventFlagUnmount);
  WatchNode* parent = node->parent;
  const std::string name = node->name;
  const int r = node->root;
  forget(node);
  if (r >= 0) {
    attach_root(static_cast<std::size_t>(r), WalkMode::Silent, out);
  } else if (parent != nullptr && S_ISDIR(st.st_mode)) {
    walk_entry(parent, name, path_, WalkMode::Silent, false, out);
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
  if (!found_.empty()) retry_ms_ = 0;
}

void InotifyReader::on_mount_point(const std::string& point,
                                   FSEventStreamEventFlags flag,
                                   RecordBatch& out) {
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    Root& root = roots_[r];
    if (is_inside(root.path, point)) {
      // The root itself, or an ancestor, was covered or uncovered.
      verify_root(r, out);
      continue;
    }
    if (!is_inside(point, root.path) || root.node == nullptr || !root.is_dir) {
      continue;
    }
    // The directory at the mount point and its parent, by their names.
    WatchNode* parent = root.node;
    std::string_view rest = std::string_view(point).substr(root.path.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    while (parent != nullptr && slash != std::string_view::npos) {
      parent = tree_.child(parent, rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      slash = rest.find('/');
    }
    if (parent == nullptr || rest.empty()) continue;
    const std::string name(rest);
    if (WatchNode* there = tree_.child(parent, name)) {
      // Already the directory that stands there now: the change was seen
      // through the kernel's own events.
      if (open_node(there)) continue;
      forget(there);
    }
    if (!tree_.path_of(parent, path_)) continue;
    append_component(path_, name);
    if (ignore_verdict(path_, true) == IgnoreVerdict::Ignore) continue;
    walk_entry(parent, name, path_, WalkMode::Silent, false, out);
    out.add(path_, flag);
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
  for (const MoveSettler::Settled& settled : settler_.due(reads_ + 1, true)) {
    forget(settled.node);
  }
  ++pass_;
  const std::uint32_t pass = pass_;
  for (std::size_t r = 0; r < roots_.size(); ++r) {
    Root& root = roots_[r];
    struct stat st {};
    const bool exists = lstat(root.path.c_str(), &st) == 0;
    if (exists && root.node != nullptr && st.st_dev == root.dev &&
        st.st_ino == root.ino) {
      root.node->seen = pass;
      if (root.is_dir) {
        std::string path = root.path;
        if (UniqueFd at = open_dir(AT_FDCWD, path.c_str())) {
          walk(root.node, std::move(at), path, WalkMode::Resync, out);
        }
      }
    } else {
      detach_root(r, out);
      if (exists) attach_root(r, WalkMode::Resync, out);
    }
    set_anchor(r);
  }
  landing_.reset();
  // Every directory found again was marked with a pass of this resync.
  for (Root& root : roots_) {
    if (root.node != nullptr) root.node->seen = pass_;
  }
  const std::vector<int> gone = tree_.remove_unseen(pass);
  dir_fds_.clear();
  for (int wd : gone) {
    kinds_.erase(wd);
    fresh_.erase(wd);
    rescan_.erase(wd);
  }
  remove_watches(gone);
}

}  // namespace treewatch
