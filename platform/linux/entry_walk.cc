#include "platform/entry_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/tree_walker.h"

namespace treewatch {
namespace {

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

template <class Time>
std::int64_t nanoseconds(const Time& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// statx gives the birth time where the file system keeps one; a kernel
// without statx (before 4.11) gives the rest through fstatat.
bool stat_at(int dir_fd, const char* name, EntryStat& out) {
  struct statx sx {};
  if (::syscall(SYS_statx, dir_fd, name, AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    out.type = type_of(sx.stx_mode);
    out.inode = sx.stx_ino;
    out.size = sx.stx_size;
    out.mtime_ns = nanoseconds(sx.stx_mtime);
    out.ctime_ns = nanoseconds(sx.stx_ctime);
    out.birth_ns =
        (sx.stx_mask & STATX_BTIME) != 0 ? nanoseconds(sx.stx_btime) : 0;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  out.type = type_of(st.st_mode);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = nanoseconds(st.st_mtim);
  out.ctime_ns = nanoseconds(st.st_ctim);
  return true;
}

// The walker reads a directory whole, right after entering it, so the
// entries it reports belong to the directory entered last: their stat is
// taken relative to that one's descriptor.
class SnapshotVisitor final : public WalkVisitor {
 public:
  SnapshotVisitor(std::size_t root_size, int root_fd,
                  const IgnoreMatcher* matcher, EntryList& out)
      : skip_(root_size + 1), dir_fd_(root_fd), matcher_(matcher), out_(out) {}

  void entry(WatchNode* /*dir*/, std::string_view name,
             FSEventStreamEventFlags /*type*/, const std::string& path,
             WalkMode /*mode*/) override {
    const std::string name_text(name);
    EntryStat stat;
    if (!stat_at(dir_fd_, name_text.c_str(), stat)) return;  // gone already
    const std::string_view rel = std::string_view(path).substr(skip_);
    if (ignored(rel, stat.type == EntryType::Dir)) return;
    out_.add(rel, stat);
  }

  WatchNode* enter(WatchNode* /*dir*/, std::string_view /*name*/, int fd,
                   const std::string& path, WalkMode& /*mode*/) override {
    if (ignored(std::string_view(path).substr(skip_), true)) return nullptr;
    dir_fd_ = fd;
    return &node_;
  }

  void unopened(WatchNode* /*dir*/, std::string_view /*name*/,
                const std::string& /*path*/, int /*error*/) override {}
  void lost(WatchNode* /*dir*/) override {}

 private:
  bool ignored(std::string_view rel, bool is_dir) const {
    return matcher_ != nullptr && !matcher_->empty() &&
           matcher_->ignored(rel, is_dir);
  }

  const std::size_t skip_;
  int dir_fd_;
  const IgnoreMatcher* matcher_;
  EntryList& out_;
  // The walker wants a node for each directory it goes into; the snapshot
  // keeps none, so all share this one.
  WatchNode node_;
};

// The walk is split by the root's subdirectories, each walked whole by one
// of a few threads: the stat of every entry costs more than reading the
// directories, and it runs in parallel well.
constexpr unsigned kMostThreads = 8;

struct TopLevel {
  EntryList entries;
  std::vector<std::string> subdirs;
};

void read_top(int root_fd, const IgnoreMatcher* matcher, TopLevel& top) {
  UniqueFd copy(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return;
  static_cast<void>(copy.release());  // the stream's from now on
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryStat stat;
    if (!stat_at(root_fd, entry->d_name, stat)) continue;
    const bool is_dir = stat.type == EntryType::Dir;
    if (matcher != nullptr && !matcher->empty() &&
        matcher->ignored(name, is_dir)) {
      continue;
    }
    top.entries.add(name, stat);
    if (is_dir) top.subdirs.emplace_back(name);
  }
  ::closedir(dir);
}

}  // namespace

std::string walk_entries(const std::string& root, const IgnoreMatcher* matcher,
                         EntryList& out) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return "cannot read the directory " + root + ": " + std::strerror(errno);
  }
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Entries of "/" are "/name": nothing is skipped but the slash.
  const std::size_t root_size = base == "/" ? 0 : base.size();
  TopLevel top;
  read_top(fd.get(), matcher, top);

  std::vector<EntryList> below(top.subdirs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&]() noexcept {
    try {
      for (std::size_t i = next++; i < top.subdirs.size(); i = next++) {
        UniqueFd sub(::openat(fd.get(), top.subdirs[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;  // gone, or no longer a directory
        std::string path = base;
        append_component(path, top.subdirs[i]);
        SnapshotVisitor visitor(root_size, sub.get(), matcher, below[i]);
        WatchNode node;
        TreeWalker walker(visitor);
        walker.walk(&node, std::move(sub), path, WalkMode::Silent);
      }
    } catch (...) {
      failed = true;
      next = top.subdirs.size();
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                             kMostThreads, top.subdirs.size()}));
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than hoped for: the ones there are, and this one, do
    // the rest.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed) return "out of memory while walking " + root;

  std::size_t count = top.entries.size();
  for (const EntryList& list : below) count += list.size();
  out.reserve(count, 0);
  const auto copy = [&](const EntryList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      out.add(list.path(i), list.stat(i));
    }
  };
  copy(top.entries);
  for (const EntryList& list : below) copy(list);
  return {};
}

}  // namespace treewatch
