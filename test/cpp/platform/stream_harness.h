#pragma once

// Runs one event stream on a thread of its own, as the watcher does, and
// collects what its callback receives. Waits are for a condition until a
// deadline; a failed wait prints every record seen.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsevents.h"
#include "platform/linux/stream_internal.h"

namespace treewatch::test {

// The bits the tests look for, by short names.
inline constexpr FSEventStreamEventFlags kCreated =
    kFSEventStreamEventFlagItemCreated;
inline constexpr FSEventStreamEventFlags kRemoved =
    kFSEventStreamEventFlagItemRemoved;
inline constexpr FSEventStreamEventFlags kRenamed =
    kFSEventStreamEventFlagItemRenamed;
inline constexpr FSEventStreamEventFlags kModified =
    kFSEventStreamEventFlagItemModified;
inline constexpr FSEventStreamEventFlags kMeta =
    kFSEventStreamEventFlagItemInodeMetaMod;
inline constexpr FSEventStreamEventFlags kFile =
    kFSEventStreamEventFlagItemIsFile;
inline constexpr FSEventStreamEventFlags kDir =
    kFSEventStreamEventFlagItemIsDir;
inline constexpr FSEventStreamEventFlags kLink =
    kFSEventStreamEventFlagItemIsSymlink;
inline constexpr FSEventStreamEventFlags kRescan =
    kFSEventStreamEventFlagMustScanSubDirs;

struct Record {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
};

// Names of the flag bits, for failure messages.
inline std::string flag_names(FSEventStreamEventFlags flags) {
  struct Name {
    FSEventStreamEventFlags bit;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {kFSEventStreamEventFlagMustScanSubDirs, "MustScanSubDirs"},
      {kFSEventStreamEventFlagKernelDropped, "KernelDropped"},
      {kFSEventStreamEventFlagUnmount, "Unmount"},
      {kFSEventStreamEventFlagItemCreated, "Created"},
      {kFSEventStreamEventFlagItemRemoved, "Removed"},
      {kFSEventStreamEventFlagItemInodeMetaMod, "InodeMetaMod"},
      {kFSEventStreamEventFlagItemRenamed, "Renamed"},
      {kFSEventStreamEventFlagItemModified, "Modified"},
      {kFSEventStreamEventFlagItemIsFile, "IsFile"},
      {kFSEventStreamEventFlagItemIsDir, "IsDir"},
      {kFSEventStreamEventFlagItemIsSymlink, "IsSymlink"},
  };
  std::string out;
  for (const Name& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += n.name;
  }
  return out.empty() ? "0" : out;
}

// A real directory under the system's temporary directory, by its real
// path, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tw-platform-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    char* real = realpath(pattern.c_str(), nullptr);
    path_ = real;
    std::free(real);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove_tree(path_); }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

  static void remove_tree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, FTW*) {
          ::remove(p);  // what cannot be removed is left; keep going
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string path_;
};

// Sets the soft descriptor limit for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The highest descriptor open in the process, of the first 4,096.
inline int highest_descriptor() {
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  return highest;
}

inline void write_file(const std::string& path, const std::string& text,
                       int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

class Collector {
 public:
  void add(Record r) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(r));
    }
    changed_.notify_all();
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Waits until pred holds for the records seen so far.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(records_); });
  }

  // Waits for a record of path carrying every bit of flags.
  bool wait_for(const std::string& path, FSEventStreamEventFlags flags) {
    return wait_until([&](const std::vector<Record>& all) {
      return index_of(all, path, flags, 0) < all.size();
    });
  }

  // Waits for the records of want to appear, in that order.
  bool wait_for_sequence(
      const std::vector<std::pair<std::string, FSEventStreamEventFlags>>&
          want) {
    return wait_until([&](const std::vector<Record>& all) {
      std::size_t from = 0;
      for (const auto& [path, flags] : want) {
        from = index_of(all, path, flags, from);
        if (from == all.size()) return false;
        ++from;
      }
      return true;
    });
  }

  static std::size_t index_of(const std::vector<Record>& all,
                              const std::string& path,
                              FSEventStreamEventFlags flags, std::size_t from) {
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].path == path && (all[i].flags & flags) == flags) return i;
    }
    return all.size();
  }

  std::string dump() const {
    std::ostringstream out;
    out << "records seen:\n";
    for (const Record& r : records()) {
      out << "  " << r.id << " " << r.path << " " << flag_names(r.flags)
          << "\n";
    }
    return out.str();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

// One stream on its own thread: created for the given paths, scheduled on
// the thread's run loop, started, then run until the harness ends.
class StreamThread {
 public:
  struct Options {
    // When set, the thread starts the stream and then waits for release()
    // before entering its run loop, so that changes can pile up unread.
    bool hold_before_run = false;
    // Ignore globs handed to the stream before its start.
    std::vector<std::string> ignore = {};
    // Each read of the queue takes at most this many bytes (0: a full
    // buffer), so that events queued together are read apart.
    std::size_t read_bytes = 0;
  };

  explicit StreamThread(std::vector<std::string> paths)
      : StreamThread(std::move(paths), Options{}) {}

  StreamThread(std::vector<std::string> paths, Options options)
      : options_(options) {
    thread_ = std::thread([this, p = std::move(paths)] { body(p); });
    std::unique_lock lock(mutex_);
    state_changed_.wait(lock, [&] { return started_; });
  }

  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  ~StreamThread() {
    release();
    if (start_ok_) {
      // As the watcher does: stop only a loop that sleeps.
      while (!CFRunLoopIsWaiting(loop_)) std::this_thread::yield();
      CFRunLoopStop(loop_);
    }
    thread_.join();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    state_changed_.notify_all();
  }

  bool start_ok() const { return start_ok_; }
  const std::string& start_failure() const { return start_failure_; }
  std::size_t watches_after_start() const { return watches_after_start_; }
  // The watch count the last batch found, read on the loop's thread.
  std::size_t watches_now() {
    std::lock_guard lock(mutex_);
    return watches_now_;
  }
  std::thread::id loop_thread() const { return loop_thread_id_; }
  bool all_callbacks_on_loop_thread() {
    std::lock_guard lock(mutex_);
    return callbacks_elsewhere_ == 0 && callbacks_ > 0;
  }

  Collector& seen() { return seen_; }

  // The calls of the stream's watch-limit callback so far.
  int limit_calls() {
    std::lock_guard lock(mutex_);
    return limit_calls_;
  }

 private:
  static void callback(ConstFSEventStreamRef stream, void* info,
                       std::size_t count, void* paths,
                       const FSEventStreamEventFlags flags[],
                       const FSEventStreamEventId ids[]) {
    auto* self = static_cast<StreamThread*>(info);
    // Counted before the records are shown: a test that saw a record may
    // ask about the callback that brought it.
    {
      std::lock_guard lock(self->mutex_);
      ++self->callbacks_;
      if (std::this_thread::get_id() != self->loop_thread_id_) {
        ++self->callbacks_elsewhere_;
      }
      self->watches_now_ = stream_watch_count(stream);
    }
    char** names = static_cast<char**>(paths);
    for (std::size_t i = 0; i < count; ++i) {
      self->seen_.add(Record{names[i], flags[i], ids[i]});
    }
  }

  void body(const std::vector<std::string>& paths) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFMutableArrayRef list =
        CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& p : paths) {
      CFStringRef s =
          CFStringCreateWithCString(nullptr, p.c_str(), kCFStringEncodingUTF8);
      CFArrayAppendValue(list, s);
      CFRelease(s);
    }
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    FSEventStreamRef stream = FSEventStreamCreate(
        nullptr, &StreamThread::callback, &context, list,
        kFSEventStreamEventIdSinceNow, 0.0,
        kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagFileEvents);
    // The stream must not depend on the caller's array.
    CFRelease(list);
    if (!options_.ignore.empty()) {
      auto matcher = std::make_shared<IgnoreMatcher>();
      EXPECT_EQ(IgnoreMatcher::compile(options_.ignore, *matcher), "");
      stream_set_ignore(stream, std::move(matcher));
    }
    if (options_.read_bytes != 0) {
      stream_set_read_bytes(stream, options_.read_bytes);
    }
    stream_set_limit_callback(stream, [this] {
      std::lock_guard lock(mutex_);
      ++limit_calls_;
      if (std::this_thread::get_id() != loop_thread_id_) {
        ++callbacks_elsewhere_;
      }
    });
    FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
    const bool ok = FSEventStreamStart(stream) != 0;
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      loop_thread_id_ = std::this_thread::get_id();
      start_ok_ = ok;
      start_failure_ = ok ? "" : stream_start_failure();
      watches_after_start_ = stream_watch_count(stream);
      started_ = true;
    }
    state_changed_.notify_all();
    if (ok) {
      if (options_.hold_before_run) {
        std::unique_lock lock(mutex_);
        state_changed_.wait(lock, [&] { return released_; });
      }
      CFRunLoopRun();
    }
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
  }

  const Options options_;
  Collector seen_;
  std::mutex mutex_;
  std::condition_variable state_changed_;
  bool started_ = false;
  bool released_ = false;
  // Written by the stream's thread before started_, read after it.
  CFRunLoopRef loop_ = nullptr;
  std::thread::id loop_thread_id_;
  bool start_ok_ = false;
  std::string start_failure_;
  std::size_t watches_after_start_ = 0;
  // Under mutex_.
  std::size_t watches_now_ = 0;
  int callbacks_ = 0;
  int callbacks_elsewhere_ = 0;
  int limit_calls_ = 0;
  std::thread thread_;
};

}  // namespace treewatch::test
