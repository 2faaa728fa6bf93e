#include "platform/linux/tree_poller.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/linux/inotify_flags.h"

namespace treewatch {

namespace {

using Clock = std::chrono::steady_clock;

// The interval is walked in steps this long, each with its slice of the
// directories.
constexpr std::chrono::milliseconds kStep{50};
// A single look at the share that takes this long means that it stopped
// answering for a while; a slow one answers in milliseconds.
constexpr std::chrono::milliseconds kStall{1000};
// How long stop() waits for a step to end before it leaves the thread to
// end on its own.
constexpr std::chrono::milliseconds kStopWait{250};

// Errors of a share that cannot be reached, as opposed to an entry that is
// gone.
bool unreachable_error(int error) {
  switch (error) {
    case EIO:
    case ESTALE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool below(std::string_view path, std::string_view top) {
  return path.size() > top.size() && path.starts_with(top) &&
         (top == "/" || path[top.size()] == '/');
}

bool at_or_below(std::string_view path, std::string_view top) {
  return path == top || below(path, top);
}

std::string child_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path != "/") path.push_back('/');
  path.append(name);
  return path;
}

std::string_view name_of(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

// What the last look saw of one entry.
struct Entry {
  mode_t type = 0;  // S_IFMT bits
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::vector<std::string> children;  // directories only

  static Entry of(const struct stat& st) {
    Entry e;
    e.type = st.st_mode & S_IFMT;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime = nanoseconds(st.st_mtim);
    e.ctime = nanoseconds(st.st_ctim);
    return e;
  }
  bool is_dir() const { return S_ISDIR(type); }
  bool same_object(const Entry& o) const {
    return type == o.type && dev == o.dev && ino == o.ino;
  }
};

// A change found by a step, held until the next.
struct Found {
  enum class Kind : std::uint8_t { Created, Removed, Modified, Meta };
  Kind kind;
  std::string path;
  Entry entry;  // what is there now, or what was there for a removal
  // Created and removed entries below a directory created or removed in the
  // same step: they go with it when the directory's removal and creation
  // turn out to be its rename.
  bool under_new_or_gone = false;
};

struct MountState {
  PolledMount mount;
  bool told = false;
  // A look failed or stalled in this tick, and in an earlier one.
  bool failing = false;
  bool away = false;
};

}  // namespace

struct TreePoller::Shared {
  Shared(std::shared_ptr<const IgnoreMatcher> m, Settings s)
      : ignore(std::move(m)), settings(std::move(s)) {}
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool exited = false;
  bool mounts_changed = false;
  // Counts the mount lists handed over and those taken in.
  std::uint64_t mounts_given = 0;
  std::uint64_t mounts_taken = 0;
  std::vector<PolledMount> mounts;
  std::vector<std::string> refreshed;
  RecordBatch outbox;
  const std::shared_ptr<const IgnoreMatcher> ignore;
  Settings settings;
};

namespace {

// The poller's thread: the snapshot and the tick in progress.
class Scanner {
 public:
  explicit Scanner(TreePoller::Shared& shared)
      : shared_(shared), interval_(shared.settings.interval_ms) {}

  void run();

 private:
  bool stopped() {
    std::lock_guard lock(shared_.mutex);
    return shared_.stopped;
  }
  // Takes what the stream handed over; false once stopped.
  bool take_requests();
  void set_mounts(std::vector<PolledMount> mounts);
  void refresh(const std::string& path);
  void start_tick();
  void step();
  void end_tick();
  void look_at_dir(std::size_t mount, const std::string& path);
  void emit_held();
  void post(RecordBatch& records);

  // A stat or directory read of the share, timed so that a stall shows.
  bool stat_of(std::size_t mount, const std::string& path, struct stat& st);
  bool list(std::size_t mount, const std::string& path,
            std::vector<std::string>& names);
  void failed(std::size_t mount, int error, Clock::time_point since);

  IgnoreVerdict verdict(std::size_t mount, const std::string& path,
                        bool is_dir) const;
  bool kept(std::size_t mount, const std::string& path, bool is_dir) const {
    return verdict(mount, path, is_dir) != IgnoreVerdict::Ignore;
  }
  // Records path as it is now, and all below it; found (when given) gets a
  // creation for each entry.
  void take_in(std::size_t mount, const std::string& path,
               const struct stat& st, std::vector<Found>* found,
               bool under_new);
  // Forgets path and all below it; found (when given) gets a removal for
  // each entry, deepest first.
  void let_go(const std::string& path, std::vector<Found>* found,
              bool under_gone);
  std::size_t mount_of(std::string_view path) const;

  TreePoller::Shared& shared_;
  std::chrono::milliseconds interval_;
  std::vector<MountState> mounts_;
  std::unordered_map<std::string, Entry> entries_;
  // The tick in progress: the directories to look at, mount by mount.
  std::vector<std::pair<std::size_t, std::string>> queue_;
  std::size_t next_ = 0;
  std::size_t per_step_ = 1;
  Clock::duration busy_{};
  bool overrun_told_ = false;
  std::vector<Found> held_;
  std::vector<Found> found_;
};

void Scanner::run() {
  auto next_step = Clock::now();
  while (take_requests()) {
    emit_held();
    if (next_ >= queue_.size()) {
      end_tick();
      start_tick();
    }
    const auto began = Clock::now();
    step();
    busy_ += Clock::now() - began;
    held_ = std::move(found_);
    found_.clear();
    next_step += kStep;
    const auto now = Clock::now();
    if (next_step < now) next_step = now;
    std::unique_lock lock(shared_.mutex);
    shared_.wake.wait_until(lock, next_step, [&] {
      return shared_.stopped || shared_.mounts_changed;
    });
  }
}

bool Scanner::take_requests() {
  std::vector<std::string> refreshed;
  std::vector<PolledMount> mounts;
  std::uint64_t given = 0;
  {
    std::lock_guard lock(shared_.mutex);
    if (shared_.stopped) return false;
    refreshed.swap(shared_.refreshed);
    if (shared_.mounts_changed) {
      mounts = shared_.mounts;
      shared_.mounts_changed = false;
      given = shared_.mounts_given;
    }
  }
  if (given != 0) {
    set_mounts(std::move(mounts));
    std::lock_guard lock(shared_.mutex);
    shared_.mounts_taken = given;
    shared_.wake.notify_all();
  }
  for (const std::string& path : refreshed) refresh(path);
  return true;
}

void Scanner::set_mounts(std::vector<PolledMount> mounts) {
  std::vector<MountState> next;
  for (PolledMount& mount : mounts) {
    const auto same = std::find_if(
        mounts_.begin(), mounts_.end(),
        [&](const MountState& m) { return m.mount.path == mount.path; });
    if (same != mounts_.end()) {
      next.push_back(*same);
      continue;
    }
    next.push_back(MountState{std::move(mount)});
  }
  for (const MountState& old : mounts_) {
    const bool kept_on = std::any_of(
        next.begin(), next.end(),
        [&](const MountState& m) { return m.mount.path == old.mount.path; });
    if (!kept_on) let_go(old.mount.path, nullptr, false);
  }
  mounts_ = std::move(next);
  // The tick's queue names mounts by index: start again.
  queue_.clear();
  next_ = 0;
  for (std::size_t m = 0; m < mounts_.size(); ++m) {
    MountState& state = mounts_[m];
    if (entries_.count(state.mount.path) != 0) continue;
    struct stat st {};
    if (stat_of(m, state.mount.path, st)) {
      take_in(m, state.mount.path, st, nullptr, false);
    }
    if (!state.told && shared_.settings.notice) {
      std::fprintf(stderr,
                   "treewatch: %s is on a %s file system, whose changes made "
                   "elsewhere raise no event; polling it every %lld ms\n",
                   state.mount.path.c_str(), state.mount.type.c_str(),
                   static_cast<long long>(interval_.count()));
    }
    state.told = true;
  }
}

void Scanner::refresh(const std::string& path) {
  const std::size_t mount = mount_of(path);
  if (mount == mounts_.size()) return;
  struct stat st {};
  const bool exists = lstat(path.c_str(), &st) == 0;
  const auto it = entries_.find(path);
  if (it != entries_.end() && exists && Entry::of(st).same_object(it->second)) {
    std::erase_if(held_, [&](const Found& f) { return f.path == path; });
    // A directory keeps the times of the last look: its entries come with
    // records of their own, and one made behind the mount since then must
    // still show as a change of the times at the next look.
    if (!it->second.is_dir()) it->second = Entry::of(st);
    return;
  }
  // Made, removed, replaced or renamed: what the poller found at or below
  // the path is what inotify reported.
  std::erase_if(held_,
                [&](const Found& f) { return at_or_below(f.path, path); });
  if (it != entries_.end()) let_go(path, nullptr, false);
  if (exists && kept(mount, path, S_ISDIR(st.st_mode))) {
    take_in(mount, path, st, nullptr, false);
  }
}

IgnoreVerdict Scanner::verdict(std::size_t mount, const std::string& path,
                               bool is_dir) const {
  if (!shared_.ignore || shared_.ignore->empty()) return IgnoreVerdict::Keep;
  const std::string& root = mounts_[mount].mount.root;
  if (!below(path, root)) return IgnoreVerdict::Keep;
  const std::size_t skip = root == "/" ? 1 : root.size() + 1;
  return shared_.ignore->verdict(std::string_view(path).substr(skip), is_dir);
}

void Scanner::take_in(std::size_t mount, const std::string& path,
                      const struct stat& st, std::vector<Found>* found,
                      bool under_new) {
  // Without recursion: a share may be deep.
  std::vector<std::pair<std::string, struct stat>> todo{{path, st}};
  bool first = true;
  while (!todo.empty()) {
    auto [at, at_stat] = std::move(todo.back());
    todo.pop_back();
    Entry entry = Entry::of(at_stat);
    if (at != mounts_[mount].mount.path) {
      // Linked into its parent's listing, which may not know it yet.
      const auto parent = entries_.find(parent_of(at));
      if (parent != entries_.end()) {
        std::vector<std::string>& names = parent->second.children;
        const std::string_view name = name_of(at);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          names.emplace_back(name);
        }
      }
    }
    const bool walk =
        entry.is_dir() && verdict(mount, at, true) == IgnoreVerdict::Keep;
    if (found != nullptr) {
      found->push_back(
          Found{Found::Kind::Created, at, entry, under_new || !first});
    }
    first = false;
    entries_[at] = entry;
    if (!walk) continue;
    std::vector<std::string> names;
    if (!list(mount, at, names)) continue;
    for (const std::string& name : names) {
      std::string child = child_path(at, name);
      struct stat child_stat {};
      if (!stat_of(mount, child, child_stat)) continue;
      if (!kept(mount, child, S_ISDIR(child_stat.st_mode))) continue;
      entries_[at].children.push_back(name);
      todo.emplace_back(std::move(child), child_stat);
    }
  }
}

void Scanner::let_go(const std::string& path, std::vector<Found>* found,
                     bool under_gone) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  // Deepest first, as a removal of the tree happens.
  std::vector<std::string> order{path};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto at = entries_.find(order[i]);
    if (at == entries_.end()) continue;
    for (const std::string& name : at->second.children) {
      order.push_back(child_path(order[i], name));
    }
  }
  for (auto r = order.rbegin(); r != order.rend(); ++r) {
    const auto at = entries_.find(*r);
    if (at == entries_.end()) continue;
    if (found != nullptr) {
      found->push_back(Found{Found::Kind::Removed, *r, std::move(at->second),
                             under_gone || *r != path});
    }
    entries_.erase(at);
  }
  const auto parent = entries_.find(parent_of(path));
  if (parent != entries_.end()) {
    std::erase(parent->second.children, std::string(name_of(path)));
  }
}

std::size_t Scanner::mount_of(std::string_view path) const {
  for (std::size_t m = 0; m < mounts_.size(); ++m) {
    if (at_or_below(path, mounts_[m].mount.path)) return m;
  }
  return mounts_.size();
}

void Scanner::start_tick() {
  queue_.clear();
  next_ = 0;
  busy_ = {};
  for (std::size_t m = 0; m < mounts_.size(); ++m) {
    MountState& state = mounts_[m];
    if (entries_.count(state.mount.path) == 0) {
      // Not reachable when it was first looked at: take it in now, quietly.
      struct stat st {};
      if (stat_of(m, state.mount.path, st)) {
        take_in(m, state.mount.path, st, nullptr, false);
      }
      continue;
    }
    std::vector<std::string> dirs{state.mount.path};
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      queue_.emplace_back(m, dirs[i]);
      const auto at = entries_.find(dirs[i]);
      if (at == entries_.end()) continue;
      for (const std::string& name : at->second.children) {
        std::string child = child_path(dirs[i], name);
        const auto c = entries_.find(child);
        if (c != entries_.end() && c->second.is_dir()) {
          dirs.push_back(std::move(child));
        }
      }
    }
  }
  const auto steps =
      static_cast<std::size_t>(std::max<std::int64_t>(1, interval_ / kStep));
  per_step_ = std::max<std::size_t>(1, (queue_.size() + steps - 1) / steps);
}

void Scanner::end_tick() {
  // A look that stalled says nothing of how long a look takes.
  const bool stalled =
      std::any_of(mounts_.begin(), mounts_.end(),
                  [](const MountState& m) { return m.failing; });
  for (std::size_t m = 0; m < mounts_.size(); ++m) {
    MountState& state = mounts_[m];
    if (state.failing) {
      state.away = true;
      state.failing = false;
    } else if (state.away) {
      // It answers again: what changed meanwhile is unknown, so the whole
      // mount is to be looked at again, and from now on compared with what
      // it holds now.
      state.away = false;
      let_go(state.mount.path, nullptr, false);
      struct stat st {};
      if (stat_of(m, state.mount.path, st)) {
        take_in(m, state.mount.path, st, nullptr, false);
      }
      // After the new look: a change made once the Rescan is seen is
      // compared with it.
      RecordBatch records;
      records.add(state.mount.path, kFSEventStreamEventFlagMustScanSubDirs);
      post(records);
    }
  }
  if (busy_ > interval_ && !queue_.empty() && !stalled) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(busy_);
    const auto stretched = took * 3 / 2;
    if (!overrun_told_) {
      overrun_told_ = true;
      std::fprintf(stderr,
                   "treewatch: a look at the polled mounts took %lld ms, "
                   "longer than the interval of %lld ms; polling every "
                   "%lld ms from now on\n",
                   static_cast<long long>(took.count()),
                   static_cast<long long>(interval_.count()),
                   static_cast<long long>(stretched.count()));
    }
    interval_ = stretched;
  }
}

void Scanner::step() {
  const std::size_t end = std::min(queue_.size(), next_ + per_step_);
  for (; next_ < end; ++next_) {
    if (stopped()) return;
    const auto& [mount, path] = queue_[next_];
    if (mounts_[mount].failing) continue;
    look_at_dir(mount, path);
  }
}

void Scanner::look_at_dir(std::size_t mount, const std::string& path) {
  if (entries_.count(path) == 0) return;  // gone since the tick began
  struct stat st {};
  if (!stat_of(mount, path, st)) return;  // its parent's look tells
  auto it = entries_.find(path);
  if (it == entries_.end() || !S_ISDIR(st.st_mode)) return;
  const Entry now = Entry::of(st);
  if (!now.same_object(it->second)) return;  // its parent's look tells
  // A share may cache a directory's times a while longer than its entries,
  // so an entry gone is as good a sign of a change as the times.
  bool changed = now.mtime != it->second.mtime || now.ctime != it->second.ctime;
  it->second.mtime = now.mtime;
  it->second.ctime = now.ctime;
  it->second.size = now.size;

  const std::vector<std::string> names = it->second.children;
  for (const std::string& name : names) {
    const std::string child = child_path(path, name);
    const auto c = entries_.find(child);
    if (c == entries_.end()) continue;
    struct stat child_stat {};
    if (!stat_of(mount, child, child_stat)) {
      if (mounts_[mount].failing) return;
      changed = true;  // the listing below tells where it went
      continue;
    }
    const Entry seen = Entry::of(child_stat);
    if (!seen.same_object(c->second)) {
      let_go(child, &found_, false);
      if (kept(mount, child, seen.is_dir())) {
        take_in(mount, child, child_stat, &found_, false);
      }
      continue;
    }
    if (seen.is_dir()) continue;  // looked at as a directory of its own
    Entry& was = c->second;
    if (seen.size != was.size || seen.mtime != was.mtime) {
      found_.push_back(Found{Found::Kind::Modified, child, seen, false});
    } else if (seen.ctime != was.ctime) {
      found_.push_back(Found{Found::Kind::Meta, child, seen, false});
    }
    was = seen;
  }
  if (!changed) return;
  std::vector<std::string> listed;
  if (!list(mount, path, listed)) return;
  const std::unordered_set<std::string> present(listed.begin(), listed.end());
  const auto at = entries_.find(path);
  if (at == entries_.end()) return;
  const std::vector<std::string> known_now = at->second.children;
  for (const std::string& name : known_now) {
    if (present.count(name) == 0) {
      let_go(child_path(path, name), &found_, false);
    }
  }
  const std::unordered_set<std::string> known(known_now.begin(),
                                              known_now.end());
  for (const std::string& name : listed) {
    if (known.count(name) != 0) continue;
    const std::string child = child_path(path, name);
    struct stat child_stat {};
    if (!stat_of(mount, child, child_stat)) continue;
    if (!kept(mount, child, S_ISDIR(child_stat.st_mode))) continue;
    take_in(mount, child, child_stat, &found_, false);
  }
}

void Scanner::emit_held() {
  if (held_.empty()) return;
  // A removal and a creation of one object in one step are its rename; what
  // went and came with a renamed directory is the directory's.
  std::vector<std::string> renamed_from;
  std::vector<std::string> renamed_to;
  std::vector<bool> drop(held_.size(), false);
  std::vector<std::ptrdiff_t> pair(held_.size(), -1);
  for (std::size_t r = 0; r < held_.size(); ++r) {
    const Found& gone = held_[r];
    if (gone.kind != Found::Kind::Removed || gone.under_new_or_gone) continue;
    for (std::size_t c = 0; c < held_.size(); ++c) {
      const Found& made = held_[c];
      if (made.kind != Found::Kind::Created || made.under_new_or_gone ||
          pair[c] >= 0 || !made.entry.same_object(gone.entry)) {
        continue;
      }
      pair[r] = static_cast<std::ptrdiff_t>(c);
      pair[c] = static_cast<std::ptrdiff_t>(r);
      if (gone.entry.is_dir()) {
        renamed_from.push_back(gone.path);
        renamed_to.push_back(made.path);
      }
      break;
    }
  }
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const Found& f = held_[i];
    if (!f.under_new_or_gone) continue;
    const auto& tops =
        f.kind == Found::Kind::Removed ? renamed_from : renamed_to;
    drop[i] = std::any_of(tops.begin(), tops.end(),
                          [&](const auto& top) { return below(f.path, top); });
  }
  RecordBatch records;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const Found& f = held_[i];
    if (drop[i]) continue;
    const FSEventStreamEventFlags type = type_bit_of_mode(f.entry.type);
    if (pair[i] >= 0) {
      // Both halves, the old name first, as the kernel's rename gives them.
      if (f.kind != Found::Kind::Removed) continue;
      records.add(f.path, kFSEventStreamEventFlagItemRenamed | type);
      records.add(held_[static_cast<std::size_t>(pair[i])].path,
                  kFSEventStreamEventFlagItemRenamed | type);
      continue;
    }
    switch (f.kind) {
      case Found::Kind::Created:
        records.add(f.path, kFSEventStreamEventFlagItemCreated | type);
        break;
      case Found::Kind::Removed:
        records.add(f.path, kFSEventStreamEventFlagItemRemoved | type);
        break;
      case Found::Kind::Modified:
        records.add(f.path, kFSEventStreamEventFlagItemModified | type);
        break;
      case Found::Kind::Meta:
        records.add(f.path, kFSEventStreamEventFlagItemInodeMetaMod | type);
        break;
    }
  }
  held_.clear();
  post(records);
}

void Scanner::post(RecordBatch& records) {
  if (records.empty()) return;
  std::lock_guard lock(shared_.mutex);
  if (shared_.stopped) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    shared_.outbox.add(records.path(i), records.flags(i));
  }
  if (shared_.settings.notify) shared_.settings.notify();
}

bool Scanner::stat_of(std::size_t mount, const std::string& path,
                      struct stat& st) {
  const auto began = Clock::now();
  if (lstat(path.c_str(), &st) == 0) {
    if (Clock::now() - began >= kStall) failed(mount, 0, began);
    return true;
  }
  failed(mount, errno, began);
  return false;
}

bool Scanner::list(std::size_t mount, const std::string& path,
                   std::vector<std::string>& names) {
  const auto began = Clock::now();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    failed(mount, errno, began);
    return false;
  }
  errno = 0;
  while (const dirent* d = readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  closedir(dir);
  failed(mount, error, began);
  return error == 0;
}

void Scanner::failed(std::size_t mount, int error, Clock::time_point since) {
  if (mount >= mounts_.size()) return;
  if (unreachable_error(error) || Clock::now() - since >= kStall) {
    mounts_[mount].failing = true;
  }
}

}  // namespace

TreePoller::TreePoller(std::shared_ptr<const IgnoreMatcher> ignore,
                       Settings settings)
    : shared_(
          std::make_shared<Shared>(std::move(ignore), std::move(settings))) {
  thread_ = std::thread([shared = shared_] {
    Scanner(*shared).run();
    std::lock_guard lock(shared->mutex);
    shared->exited = true;
    shared->wake.notify_all();
  });
}

void TreePoller::set_mounts(std::vector<PolledMount> mounts) {
  mounts_ = mounts;
  std::lock_guard lock(shared_->mutex);
  shared_->mounts = std::move(mounts);
  shared_->mounts_changed = true;
  ++shared_->mounts_given;
  shared_->wake.notify_all();
}

void TreePoller::wait_for_first_look(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t given = shared_->mounts_given;
  shared_->wake.wait_for(lock, wait, [&] {
    return shared_->mounts_taken >= given || shared_->exited;
  });
}

bool TreePoller::polls(std::string_view path) const noexcept {
  return std::any_of(mounts_.begin(), mounts_.end(),
                     [&](const auto& m) { return at_or_below(path, m.path); });
}

void TreePoller::refresh(std::string_view path) {
  std::lock_guard lock(shared_->mutex);
  shared_->refreshed.emplace_back(path);
}

void TreePoller::take(RecordBatch& out) {
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < shared_->outbox.size(); ++i) {
    out.add(shared_->outbox.path(i), shared_->outbox.flags(i));
  }
  shared_->outbox.clear();
}

void TreePoller::stop() noexcept {
  if (!thread_.joinable()) return;
  std::unique_lock lock(shared_->mutex);
  shared_->stopped = true;
  shared_->settings.notify = nullptr;
  shared_->wake.notify_all();
  const bool ended =
      shared_->wake.wait_for(lock, kStopWait, [&] { return shared_->exited; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    // Blocked on a share that does not answer: the thread holds its own
    // reference to what it uses, and ends when the share lets it go.
    thread_.detach();
  }
}

}  // namespace treewatch
