#pragma once

// An event source whose reads the test writes. It hands out watch numbers
// as the kernel does (one per directory, the same one while it is watched,
// so a walk that meets a known directory gets that directory's number),
// and remembers which directory each stands for; the directories are real.
// Each read gives exactly the events the test queued for it, less what the
// kernel itself would not have queued: events outside the watch's mask, and
// those that came while an add without IN_MASK_ADD had cleared the mask,
// which here are all of that watch's events in the read after such an add.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/event_source.h"

namespace treewatch::test {

// inotify_event records as the kernel lays them out: each name padded with
// NULs to a multiple of the header's size.
class EventBlock {
 public:
  EventBlock& add(int wd, std::uint32_t mask, std::uint32_t cookie = 0,
                  std::string_view name = {}) {
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    header.cookie = cookie;
    header.len =
        name.empty()
            ? 0
            : static_cast<std::uint32_t>((name.size() + sizeof header) /
                                         sizeof header * sizeof header);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof header + header.len, '\0');
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    if (!name.empty()) {
      std::memcpy(bytes_.data() + at + sizeof header, name.data(), name.size());
    }
    return *this;
  }
  const std::vector<char>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<char> bytes_;
};

class ScriptedSource final : public EventSource {
 public:
  struct Watch {
    std::string path;  // where it was when first watched
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t mask = 0;  // the events it reports
    int adds = 0;            // calls that reached it, the first included
    // An add without IN_MASK_ADD replaced the mask since the last read.
    bool cleared = false;
  };

  // The test's thread, which is also the reader's, for every member.

  // A read: the block is built when the reader asks for it, so that it can
  // name watches the reader added while applying the reads before.
  void queue(std::function<EventBlock()> read) {
    steps_.push_back(std::move(read));
  }
  void queue(const EventBlock& block) {
    queue([block] { return block; });
  }
  // A read that finds the queue empty for a moment, as between the two
  // halves of a rename.
  void queue_empty() { steps_.push_back({}); }
  bool idle() const noexcept { return steps_.empty(); }

  // The watch limit: adds of directories not yet watched fail with ENOSPC
  // while this many watches are held.
  void set_limit(std::size_t watches) noexcept { limit_ = watches; }
  void lift_limit() noexcept {
    limit_ = std::numeric_limits<std::size_t>::max();
  }
  // The next times adds of the directory now at path fail with error.
  void refuse(const std::string& path, int error, int times = 1) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    refusals_.push_back({st.st_dev, st.st_ino, error, times});
  }
  // Runs action once, when the reader first adds a watch on the directory
  // now at path, just after the add: the tree changing under a walk.
  void on_add(const std::string& path, std::function<void()> action) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    hooks_.push_back({st.st_dev, st.st_ino, std::move(action)});
  }

  // The watch held on the directory now at path, or -1.
  int wd_of(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    for (const auto& [wd, watch] : watches_) {
      if (watch.dev == st.st_dev && watch.ino == st.st_ino) return wd;
    }
    return -1;
  }
  // The number the next new watch gets: as the kernel's, they count up.
  int next_wd() const noexcept { return next_wd_; }
  const std::map<int, Watch>& watches() const noexcept { return watches_; }
  int refused() const noexcept { return refused_; }
  // Where the watches the reader removed were first placed.
  const std::vector<std::string>& removed() const noexcept { return removed_; }
  int fills() const noexcept { return fills_; }

  // EventSource.
  int fd() const noexcept override { return -1; }

  int add_watch(const char* path, std::uint32_t mask) noexcept override {
    struct stat st {};
    const int got =
        (mask & IN_DONT_FOLLOW) != 0 ? ::lstat(path, &st) : ::stat(path, &st);
    if (got != 0) return -1;
    if ((mask & IN_ONLYDIR) != 0 && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    for (Refusal& r : refusals_) {
      if (r.times > 0 && r.dev == st.st_dev && r.ino == st.st_ino) {
        --r.times;
        ++refused_;
        errno = r.error;
        return -1;
      }
    }
    const std::uint32_t events = mask & IN_ALL_EVENTS;
    for (auto& [wd, watch] : watches_) {
      if (watch.dev != st.st_dev || watch.ino != st.st_ino) continue;
      ++watch.adds;
      if ((mask & IN_MASK_ADD) != 0) {
        watch.mask |= events;
      } else {
        watch.mask = events;
        watch.cleared = true;
      }
      return wd;
    }
    if (watches_.size() >= limit_) {
      ++refused_;
      errno = ENOSPC;
      return -1;
    }
    const int wd = next_wd_++;
    Watch& watch = watches_[wd];
    watch.path = real_path(path);
    watch.dev = st.st_dev;
    watch.ino = st.st_ino;
    watch.mask = events;
    watch.adds = 1;
    run_hooks(st.st_dev, st.st_ino);
    return wd;
  }

  int rm_watch(int wd) noexcept override {
    const auto it = watches_.find(wd);
    if (it == watches_.end()) {
      errno = EINVAL;
      return -1;
    }
    removed_.push_back(std::move(it->second.path));
    watches_.erase(it);
    return 0;
  }

  Events next() noexcept override {
    while (!steps_.empty()) {
      std::function<EventBlock()> step = std::move(steps_.front());
      steps_.pop_front();
      if (!step) return {};
      lent_ = kept(step().bytes());
      for (auto& [wd, watch] : watches_) watch.cleared = false;
      // A read whose every event the kernel would have dropped is no read.
      if (!lent_.empty()) return {lent_.data(), lent_.size()};
    }
    return {};
  }

  void fill() noexcept override { ++fills_; }
  void set_wake(std::function<void()> wake) override {
    wake_ = std::move(wake);
  }

 private:
  struct Refusal {
    dev_t dev;
    ino_t ino;
    int error;
    int times;
  };
  struct Hook {
    dev_t dev;
    ino_t ino;
    std::function<void()> action;
  };

  static std::string real_path(const char* path) {
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
  }

  void run_hooks(dev_t dev, ino_t ino) {
    for (Hook& hook : hooks_) {
      if (hook.action && hook.dev == dev && hook.ino == ino) {
        std::exchange(hook.action, {})();
      }
    }
  }

  // The events of a block the kernel would have queued. A watch the kernel
  // drops (IN_IGNORED) is gone once that event is read.
  std::vector<char> kept(const std::vector<char>& bytes) {
    std::vector<char> out;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= bytes.size();) {
      inotify_event e{};
      std::memcpy(&e, bytes.data() + at, sizeof e);
      const std::size_t size = sizeof e + e.len;
      bool keep = true;
      if (const auto it = watches_.find(e.wd); it != watches_.end()) {
        const std::uint32_t kind = e.mask & IN_ALL_EVENTS;
        if (it->second.cleared) keep = false;
        if (kind != 0 && (it->second.mask & kind) == 0) keep = false;
        if ((e.mask & IN_IGNORED) != 0) watches_.erase(it);
      }
      if (keep)
        out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + size);
      at += size;
    }
    return out;
  }

  std::deque<std::function<EventBlock()>> steps_;
  std::map<int, Watch> watches_;
  int next_wd_ = 1;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::vector<Refusal> refusals_;
  std::vector<Hook> hooks_;
  int refused_ = 0;
  std::vector<std::string> removed_;
  int fills_ = 0;
  std::vector<char> lent_;
  std::function<void()> wake_;
};

}  // namespace treewatch::test
