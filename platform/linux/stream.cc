// FSEventStream over the inotify reader: the stream is a run-loop source
// that waits on the process's shared inotify instance, and is also woken
// when another stream has read events of this one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsevents.h"
#include "platform/linux/cf_object.h"
#include "platform/linux/inotify_limits.h"
#include "platform/linux/inotify_reader.h"
#include "platform/linux/run_loop.h"
#include "platform/linux/stream_internal.h"

namespace {

// How long a stream's loop stays awake after it delivered records.
constexpr std::chrono::microseconds kAwakeAfterRecords{200};

// Ids increase across every stream of the process, as FSEvents ids do.
std::atomic<FSEventStreamEventId> next_event_id{1};

// Why the last FSEventStreamStart on this thread failed.
thread_local std::string last_start_failure;

std::string describe_init_failure(int error) {
  if (error == EMFILE) {
    // EMFILE stands for both the per-user instance limit and the process's
    // descriptor limit. A setting that cannot even be opened means the
    // latter.
    const long limit = treewatch::inotify_limit("instances");
    if (limit < 0) {
      return std::string(
                 "cannot create an inotify instance: the process has no "
                 "file descriptor left (") +
             std::strerror(error) + ")";
    }
    return "cannot create an inotify instance: the limit "
           "fs.inotify.max_user_instances (" +
           std::to_string(limit) +
           ") is reached; raise it, for example with: sysctl "
           "fs.inotify.max_user_instances=" +
           std::to_string(std::max(1024L, limit * 4));
  }
  return std::string("cannot create an inotify instance: ") +
         std::strerror(error);
}

}  // namespace

struct FSEventStreamObject;

// The stream's second source: the mount table, which signals a change as a
// priority condition on its descriptor.
struct MountSource final : treewatch::RunLoopSource {
  explicit MountSource(FSEventStreamObject& s) : stream(s) {}
  void perform() noexcept override;
  FSEventStreamObject& stream;
};

struct FSEventStreamObject final : treewatch::RunLoopSource {
  FSEventStreamObject(FSEventStreamCallback cb, const FSEventStreamContext* ctx,
                      std::vector<std::string> list)
      : callback(cb), paths(std::move(list)) {
    if (ctx != nullptr) {
      context = *ctx;
      if (context.retain != nullptr) {
        context.info = const_cast<void*>(context.retain(context.info));
      }
    }
  }
  ~FSEventStreamObject() override {
    if (context.release != nullptr) context.release(context.info);
  }

  // The loop's thread, inside CFRunLoopRun.
  void perform() noexcept override;
  void perform_mounts() noexcept;
  bool deliver(treewatch::RecordBatch& batch) noexcept;
  void stop() noexcept;
  // Asks the loop to come back when the reader has something to try again.
  void arm_retry() noexcept;

  // Fixed at creation.
  const FSEventStreamCallback callback;
  FSEventStreamContext context{};
  const std::vector<std::string> paths;

  // The thread of the loop the stream is scheduled on (or, before that loop
  // runs, the thread that schedules and starts it).
  CFRunLoopRef loop = nullptr;
  bool started = false;
  bool performing = false;
  std::unique_ptr<treewatch::InotifyReader> reader;
  MountSource mounts{*this};
  // Records made while starting, delivered on the loop's first turn.
  treewatch::RecordBatch start_records;
};

bool FSEventStreamObject::deliver(treewatch::RecordBatch& batch) noexcept {
  if (!started) return false;
  try {
    std::vector<FSEventStreamEventId> ids(batch.size());
    const FSEventStreamEventId first =
        next_event_id.fetch_add(batch.size(), std::memory_order_relaxed);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = first + i;
    std::vector<char*>& names = batch.path_pointers();
    callback(this, context.info, batch.size(), names.data(),
             batch.all_flags().data(), ids.data());
    // Changes tend to come in runs: the next is served at once.
    treewatch::run_loop_keep_awake(loop, kAwakeAfterRecords);
  } catch (...) {
    std::fputs("treewatch: out of memory while delivering file events\n",
               stderr);
  }
  // The callback may have stopped the stream.
  return started;
}

void FSEventStreamObject::perform() noexcept {
  performing = true;
  try {
    if (!start_records.empty()) {
      treewatch::RecordBatch records = std::move(start_records);
      start_records.clear();
      deliver(records);
    }
    if (started && reader) {
      const bool drained = reader->drain(
          [this](treewatch::RecordBatch& batch) { return deliver(batch); });
      // What is left in the stream's share wakes nothing by itself.
      if (!drained && started) treewatch::run_loop_signal(loop, this);
      arm_retry();
    }
  } catch (...) {
    std::fputs("treewatch: out of memory while reading file events\n", stderr);
  }
  performing = false;
}

void FSEventStreamObject::perform_mounts() noexcept {
  performing = true;
  try {
    // The queue first: what it holds happened before the mount change was
    // seen, and the tree must be up to date before it is walked again.
    const auto each = [this](treewatch::RecordBatch& batch) {
      return deliver(batch);
    };
    if (started && reader) {
      if (!reader->drain(each)) {
        // The mount table stays readable until it is read; the share's
        // events need a wake-up.
        if (started) treewatch::run_loop_signal(loop, this);
      } else if (started) {
        treewatch::RecordBatch batch;
        reader->mounts_changed(batch);
        if (!batch.empty()) deliver(batch);
        arm_retry();
      }
    }
  } catch (...) {
    std::fputs("treewatch: out of memory while reading the mount table\n",
               stderr);
  }
  performing = false;
}

void FSEventStreamObject::arm_retry() noexcept {
  if (!started || !reader) return;
  const int delay = reader->retry_delay();
  if (delay >= 0) treewatch::run_loop_perform_after(loop, this, delay);
}

void MountSource::perform() noexcept { stream.perform_mounts(); }

void FSEventStreamObject::stop() noexcept {
  if (!started) return;
  started = false;
  if (reader) reader->set_wake({});
  treewatch::run_loop_remove(loop, this);
  treewatch::run_loop_remove(loop, &mounts);
  start_records.clear();
  // The reader, and with it the stream's watches, goes with the stream's
  // release or its next start; a stopped stream reads nothing anyway.
}

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef /*allocator*/,
                                     FSEventStreamCallback callback,
                                     FSEventStreamContext* context,
                                     CFArrayRef paths,
                                     FSEventStreamEventId /*since_when*/,
                                     CFTimeInterval /*latency*/,
                                     FSEventStreamCreateFlags flags) {
  // Paths are always handed over as C strings, records are never held back,
  // and there is no history to replay: every stream reports from now on.
  if (callback == nullptr || paths == nullptr ||
      (flags & kFSEventStreamCreateFlagUseCFTypes) != 0) {
    return nullptr;
  }
  try {
    std::vector<std::string> list;
    for (CFIndex i = 0; i < CFArrayGetCount(paths); ++i) {
      const auto* path =
          static_cast<CFStringRef>(CFArrayGetValueAtIndex(paths, i));
      if (path != nullptr) list.push_back(treewatch::string_text(path));
    }
    return new FSEventStreamObject(callback, context, std::move(list));
  } catch (...) {
    return nullptr;
  }
}

void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream,
                                      CFRunLoopRef loop,
                                      CFRunLoopMode /*mode*/) {
  if (stream == nullptr || stream->started) return;
  stream->loop = loop;
}

Boolean FSEventStreamStart(FSEventStreamRef stream) {
  last_start_failure.clear();
  if (stream == nullptr) {
    last_start_failure = "no stream";
    return 0;
  }
  if (stream->started) return 1;
  if (stream->loop == nullptr) {
    last_start_failure = "the stream is not scheduled on a run loop";
    return 0;
  }
  try {
    auto reader = std::make_unique<treewatch::InotifyReader>(stream->paths);
    if (const int open_error = reader->open(); open_error != 0) {
      last_start_failure = describe_init_failure(open_error);
      return 0;
    }
    if (const int error =
            treewatch::run_loop_add_fd(stream->loop, reader->fd(), stream,
                                       treewatch::FdCondition::SharedReadable);
        error != 0) {
      last_start_failure =
          std::string("cannot wait for file events: ") + std::strerror(error);
      return 0;
    }
    reader->set_wake([loop = stream->loop, stream] {
      treewatch::run_loop_signal(loop, stream);
    });
    // Without the mount table, mounts made while watching go unseen; the
    // rest works as before.
    if (reader->mount_fd() >= 0) {
      treewatch::run_loop_add_fd(stream->loop, reader->mount_fd(),
                                 &stream->mounts,
                                 treewatch::FdCondition::Priority);
    }
    stream->started = true;
    stream->reader = std::move(reader);
    const std::string unwatchable =
        stream->reader->start(stream->start_records);
    if (!unwatchable.empty()) {
      stream->stop();
      stream->reader.reset();
      last_start_failure = unwatchable;
      return 0;
    }
    if (!stream->start_records.empty()) {
      treewatch::run_loop_signal(stream->loop, stream);
    }
    stream->arm_retry();
    return 1;
  } catch (const std::exception& e) {
    stream->stop();
    last_start_failure = e.what();
    return 0;
  }
}

void FSEventStreamStop(FSEventStreamRef stream) {
  if (stream != nullptr) stream->stop();
}

void FSEventStreamInvalidate(FSEventStreamRef stream) {
  if (stream == nullptr) return;
  stream->stop();
  stream->loop = nullptr;
}

void FSEventStreamRelease(FSEventStreamRef stream) {
  if (stream == nullptr) return;
  stream->stop();
  delete stream;
}

namespace treewatch {

std::string stream_start_failure() { return last_start_failure; }

std::size_t stream_watch_count(ConstFSEventStreamRef stream) noexcept {
  return stream != nullptr && stream->reader ? stream->reader->watch_count()
                                             : 0;
}

}  // namespace treewatch
