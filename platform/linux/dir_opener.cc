#include "platform/linux/dir_opener.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace treewatch {
namespace {

// Whether the kernel resolves paths for us without following links.
std::atomic<bool> have_openat2{true};

OpenResult opened(UniqueFd fd) {
  OpenResult result;
  result.kind = OpenKind::Opened;
  result.fd = std::move(fd);
  return result;
}

OpenResult failed(int error) {
  OpenResult result;
  result.kind = open_kind_of(error);
  result.error = error;
  return result;
}

// The next part of rel to open in one call: as much as openat2 takes, or
// one component without it.
std::string_view next_part(std::string_view rel, bool whole_paths) {
  if (!whole_paths) return rel.substr(0, rel.find('/'));
  if (rel.size() < PATH_MAX) return rel;
  const std::size_t cut = rel.rfind('/', PATH_MAX - 1);
  return rel.substr(
      0, cut == std::string_view::npos || cut == 0 ? rel.find('/') : cut);
}

// One part below base; false when openat2 turned out not to be there, so
// the part must be taken again a component at a time.
bool open_part(int base, const std::string& part, UniqueFd& next) {
  if (!have_openat2.load(std::memory_order_relaxed)) {
    next.reset(::openat(base, part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return true;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base, part.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    // An older kernel, or a sandbox that forbids the call.
    have_openat2.store(false, std::memory_order_relaxed);
    return false;
  }
  next.reset(static_cast<int>(fd));
  return true;
}

}  // namespace

OpenKind open_kind_of(int error) noexcept {
  switch (error) {
    case 0:
      return OpenKind::Opened;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return OpenKind::Gone;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return OpenKind::OutOfDescriptors;
    case ESTALE:
      return OpenKind::Stale;
    default:
      return OpenKind::Denied;
  }
}

OpenResult open_dir_at(int at, const char* name) {
  UniqueFd fd(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(errno);
  return opened(std::move(fd));
}

OpenResult open_dir_beneath(int at, std::string_view rel) {
  UniqueFd current;
  int base = at;
  while (!rel.empty()) {
    const std::string_view part =
        next_part(rel, have_openat2.load(std::memory_order_relaxed));
    UniqueFd next;
    if (!open_part(base, std::string(part), next)) continue;
    if (!next) return failed(errno);
    current = std::move(next);
    base = current.get();
    rel.remove_prefix(std::min(rel.size(), part.size() + 1));
  }
  if (!current) current.reset(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!current) return failed(errno);
  return opened(std::move(current));
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool have_proc_fds() {
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

OpenResult open_node_dir(const WatchNode* node, const IsNodeDir& is_node_dir) {
  std::vector<const WatchNode*> chain;
  for (const WatchNode* n = node; n != nullptr; n = n->parent) {
    chain.push_back(n);
  }
  // Moved away, its fate not yet known.
  if (chain.back()->root < 0) return failed(ENOENT);
  OpenResult top = open_dir_at(AT_FDCWD, chain.back()->name.c_str());
  if (!top) return top;
  OpenResult dir = std::move(top);
  if (chain.size() > 1) {
    std::string rel;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
      if (!rel.empty()) rel.push_back('/');
      rel.append((*it)->name);
    }
    dir = open_dir_beneath(dir.fd.get(), rel);
    if (!dir) return dir;
  }
  if (!have_proc_fds() || is_node_dir(dir.fd.get(), node)) return dir;
  return failed(ESTALE);
}

int OpenDirs::find(int wd) const noexcept {
  for (const Kept& d : dirs_) {
    if (d.wd == wd) return d.fd.get();
  }
  return -1;
}

int OpenDirs::keep(int wd, UniqueFd fd) {
  if (dirs_.size() == kKept) dirs_.erase(dirs_.begin());
  dirs_.push_back(Kept{wd, std::move(fd)});
  return dirs_.back().fd.get();
}

void OpenDirs::drop(const std::vector<int>& wds) {
  if (dirs_.empty()) return;
  std::erase_if(dirs_, [&](const Kept& d) {
    return std::find(wds.begin(), wds.end(), d.wd) != wds.end();
  });
}

}  // namespace treewatch
