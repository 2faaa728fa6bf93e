// Measures the Linux event stream on a large tree: how long starting takes
// (the walk that puts a watch on every directory), how much memory each
// watched directory costs this process, and how fast a burst of file
// creations is reported.
//
//   treewatch_platform_bench [--scale F]
//
// F shrinks (or grows) the tree and the burst: 5,000 directories, 50,000
// files and 20,000 creations at scale 1.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsevents.h"
#include "platform/linux/inotify_limits.h"
#include "platform/linux/stream_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return -1;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void remove_tree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        ::remove(p);
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

// What the burst has delivered so far; written on the loop thread.
struct Burst {
  std::string prefix;  // "<dir>/f"
  std::vector<char> seen;
  std::atomic<long> distinct{0};
  std::atomic<long> records{0};
  std::atomic<long> rescans{0};
  std::mutex mutex;
  Clock::time_point last_arrival;
  // While set, a record of pause_path holds the loop inside the callback,
  // so that changes pile up in the kernel's queue unread.
  std::string pause_path;
  std::atomic<bool> pause{false};
  std::atomic<bool> paused{false};
};

void on_records(ConstFSEventStreamRef, void* info, std::size_t count,
                void* paths, const FSEventStreamEventFlags flags[],
                const FSEventStreamEventId[]) {
  auto* burst = static_cast<Burst*>(info);
  char** names = static_cast<char**>(paths);
  burst->records.fetch_add(static_cast<long>(count));
  for (std::size_t i = 0; i < count; ++i) {
    if (burst->pause && names[i] == burst->pause_path) {
      burst->paused = true;
      while (burst->pause) std::this_thread::yield();
      burst->paused = false;
    }
    if ((flags[i] & kFSEventStreamEventFlagMustScanSubDirs) != 0) {
      burst->rescans.fetch_add(1);
    }
    if ((flags[i] & kFSEventStreamEventFlagItemCreated) == 0) continue;
    const char* name = names[i];
    if (std::strncmp(name, burst->prefix.c_str(), burst->prefix.size()) != 0) {
      continue;
    }
    const long n = std::strtol(name + burst->prefix.size(), nullptr, 10);
    if (n < 0 || n >= static_cast<long>(burst->seen.size()) ||
        burst->seen[static_cast<std::size_t>(n)] != 0) {
      continue;
    }
    burst->seen[static_cast<std::size_t>(n)] = 1;
    burst->distinct.fetch_add(1);
    std::lock_guard lock(burst->mutex);
    burst->last_arrival = Clock::now();
  }
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--scale F]\n", argv[0]);
      return 2;
    }
  }
  const long top_dirs = std::max(1L, std::lround(50 * scale));
  const long sub_dirs = 99;  // per top directory: 50 * (1 + 99) = 5,000
  const long files_per_dir = 10;
  const long burst_files = std::max(1L, std::lround(20000 * scale));

  std::string root = "/tmp/tw-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  long dirs = 0;
  long files = 0;
  for (long t = 0; t < top_dirs; ++t) {
    const std::string top = root + "/t" + std::to_string(t);
    ::mkdir(top.c_str(), 0755);
    ++dirs;
    for (long s = 0; s <= sub_dirs; ++s) {
      const std::string dir = s == 0 ? top : top + "/s" + std::to_string(s);
      if (s != 0) {
        ::mkdir(dir.c_str(), 0755);
        ++dirs;
      }
      for (long f = 0; f < files_per_dir; ++f) {
        touch(dir + "/f" + std::to_string(f));
        ++files;
      }
    }
  }
  const std::string burst_dir = root + "/burst";
  ::mkdir(burst_dir.c_str(), 0755);

  Burst burst;
  burst.prefix = burst_dir + "/f";
  // Room for the live burst and the queued one after it.
  burst.seen.assign(static_cast<std::size_t>(2 * burst_files), 0);

  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<bool> ready{false};
  std::atomic<bool> started_ok{false};
  std::atomic<std::size_t> watches{0};
  double start_seconds = 0;
  const long rss_before = rss_kib();

  std::thread worker([&] {
    CFRunLoopRef here = CFRunLoopGetCurrent();
    CFMutableArrayRef list =
        CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFStringRef path =
        CFStringCreateWithCString(nullptr, root.c_str(), kCFStringEncodingUTF8);
    CFArrayAppendValue(list, path);
    CFRelease(path);
    FSEventStreamContext context{0, &burst, nullptr, nullptr, nullptr};
    const Clock::time_point t0 = Clock::now();
    FSEventStreamRef stream = FSEventStreamCreate(
        nullptr, on_records, &context, list, kFSEventStreamEventIdSinceNow, 0.0,
        kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagFileEvents);
    CFRelease(list);
    FSEventStreamScheduleWithRunLoop(stream, here, kCFRunLoopDefaultMode);
    started_ok = FSEventStreamStart(stream) != 0;
    start_seconds = seconds(Clock::now() - t0);
    watches = treewatch::stream_watch_count(stream);
    loop = here;
    ready = true;
    if (started_ok) CFRunLoopRun();
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
  });
  while (!ready) std::this_thread::yield();
  const long rss_after = rss_kib();
  if (!started_ok) {
    std::fprintf(stderr, "start failed: %s\n",
                 treewatch::stream_start_failure().c_str());
    worker.join();
    remove_tree(root);
    return 1;
  }

  // Waits for the burst's records up to "want", or until nothing new came
  // for two seconds; gives the time of the last arrival.
  auto wait_for_burst = [&](long want) {
    long last_count = -1;
    Clock::time_point last_change = Clock::now();
    while (burst.distinct < want) {
      const long now_count = burst.distinct;
      if (now_count != last_count) {
        last_count = now_count;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > std::chrono::seconds(2)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(burst.mutex);
    return burst.last_arrival;
  };

  // Live: the stream reads while the files are made.
  const Clock::time_point burst_start = Clock::now();
  for (long i = 0; i < burst_files; ++i) {
    touch(burst.prefix + std::to_string(i));
  }
  const Clock::time_point burst_written = Clock::now();
  const Clock::time_point last_arrival = wait_for_burst(burst_files);
  const long live_distinct = burst.distinct;

  // Queued: the files are made while the loop is held, then read at once;
  // as many as the kernel's queue holds without overflowing.
  long queue_limit = treewatch::inotify_queue_limit();
  if (queue_limit < 0) queue_limit = 16384;
  const long queued_files = std::min(burst_files, queue_limit - 100);
  burst.pause_path = root + "/pause";
  burst.pause = true;
  touch(burst.pause_path);
  const Clock::time_point pause_deadline =
      Clock::now() + std::chrono::seconds(10);
  while (!burst.paused && Clock::now() < pause_deadline) {
    std::this_thread::yield();
  }
  if (!burst.paused) {
    std::fprintf(stderr, "the stream did not report the pause marker\n");
    burst.pause = false;
  }
  for (long i = 0; i < queued_files; ++i) {
    touch(burst.prefix + std::to_string(burst_files + i));
  }
  const Clock::time_point queued_start = Clock::now();
  burst.pause = false;
  const Clock::time_point queued_last =
      wait_for_burst(burst_files + queued_files);
  const long queued_distinct = burst.distinct - live_distinct;

  while (!CFRunLoopIsWaiting(loop)) std::this_thread::yield();
  CFRunLoopStop(loop);
  worker.join();
  remove_tree(root);

  const double burst_seconds = seconds(last_arrival - burst_start);
  const double queued_seconds = seconds(queued_last - queued_start);
  const long missing = burst_files - live_distinct;
  const long queued_missing = queued_files - queued_distinct;
  std::printf("tree: %ld directories, %ld files (scale %.3g)\n", dirs + 2,
              files, scale);
  std::printf("%-36s %14s\n", "measure", "value");
  std::printf("%-36s %14.1f\n", "start-up (ms)", start_seconds * 1e3);
  std::printf("%-36s %14zu\n", "watches after start", watches.load());
  std::printf("%-36s %14ld\n", "RSS added by start (KiB)",
              rss_after - rss_before);
  std::printf("%-36s %14.0f\n", "RSS per watched directory (bytes)",
              watches > 0 ? (rss_after - rss_before) * 1024.0 /
                                static_cast<double>(watches.load())
                          : 0.0);
  std::printf("%-36s %14ld\n", "burst creations", burst_files);
  std::printf("%-36s %14.1f\n", "burst written (ms)",
              seconds(burst_written - burst_start) * 1e3);
  std::printf("%-36s %14.1f\n", "burst last record (ms)", burst_seconds * 1e3);
  std::printf("%-36s %14.0f\n", "records per second (live)",
              burst_seconds > 0
                  ? static_cast<double>(live_distinct) / burst_seconds
                  : 0.0);
  std::printf("%-36s %14ld\n", "missing creations (live)", missing);
  std::printf("%-36s %14ld\n", "queued creations", queued_files);
  std::printf("%-36s %14.1f\n", "queued last record (ms)",
              queued_seconds * 1e3);
  std::printf("%-36s %14.0f\n", "records per second (queued)",
              queued_seconds > 0
                  ? static_cast<double>(queued_distinct) / queued_seconds
                  : 0.0);
  std::printf("%-36s %14ld\n", "missing creations (queued)", queued_missing);
  std::printf("%-36s %14ld\n", "rescan records (overflow)",
              burst.rescans.load());
  return missing == 0 && queued_missing == 0 ? 0 : 1;
}
