#include "platform/entry_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

std::string walk_entries(const std::string& root, const IgnoreMatcher* matcher,
                         EntryList& out) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return "cannot read the directory " + root + ": " + std::strerror(errno);
  }
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Entries of "/" are "/name": nothing is skipped but the slash.
  const std::size_t root_size = path == "/" ? 0 : path.size();
  SnapshotVisitor visitor(root_size, fd.get(), matcher, out);
  WatchNode top;
  TreeWalker walker(visitor);
  walker.walk(&top, std::move(fd), path, WalkMode::Silent);
  return {};
}

}  // namespace treewatch
