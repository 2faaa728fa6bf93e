// FSEventStream over ReadDirectoryChangesW: the stream's reader keeps one
// overlapped read pending per directory handle, and the run loop hands each
// completion back to it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsevents.h"
#include "platform/linux/cf_object.h"
#include "platform/windows/rdcw_reader.h"
#include "platform/windows/stream_internal.h"

namespace {

// Ids increase across every stream of the process, as FSEvents ids do.
std::atomic<FSEventStreamEventId> next_event_id{1};

// Why the last FSEventStreamStart on this thread failed. Plain characters:
// MinGW's emulated thread-local storage of a DLL may be freed before a
// thread-local object's destructor runs.
thread_local char last_start_failure[512];

void set_failure(std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), sizeof last_start_failure - 1);
  std::memcpy(last_start_failure, text.data(), n);
  last_start_failure[n] = '\0';
}

}  // namespace

struct FSEventStreamObject final {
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
  FSEventStreamObject(const FSEventStreamObject&) = delete;
  FSEventStreamObject& operator=(const FSEventStreamObject&) = delete;
  FSEventStreamObject(FSEventStreamObject&&) = delete;
  FSEventStreamObject& operator=(FSEventStreamObject&&) = delete;
  ~FSEventStreamObject() {
    reader.reset();
    if (context.release != nullptr) context.release(context.info);
  }

  // The loop's thread, inside CFRunLoopRun.
  bool deliver(treewatch::RecordBatch& batch) noexcept;
  void stop() noexcept;

  // Fixed at creation.
  const FSEventStreamCallback callback;
  FSEventStreamContext context{};
  const std::vector<std::string> paths;

  // The thread of the loop the stream is scheduled on (or, before that loop
  // runs, the thread that schedules and starts it).
  CFRunLoopRef loop = nullptr;
  bool started = false;
  std::unique_ptr<treewatch::RdcwReader> reader;
  // The records the callback is being given, while it is.
  const treewatch::RecordBatch* delivering = nullptr;
};

bool FSEventStreamObject::deliver(treewatch::RecordBatch& batch) noexcept {
  if (!started) return false;
  try {
    std::vector<FSEventStreamEventId> ids(batch.size());
    const FSEventStreamEventId first =
        next_event_id.fetch_add(batch.size(), std::memory_order_relaxed);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = first + i;
    std::vector<char*>& names = batch.path_pointers();
    delivering = &batch;
    callback(this, context.info, batch.size(), names.data(),
             batch.all_flags().data(), ids.data());
    delivering = nullptr;
  } catch (...) {
    std::fputs("treewatch: out of memory while delivering file events\n",
               stderr);
  }
  // The callback may have stopped the stream.
  return started;
}

void FSEventStreamObject::stop() noexcept {
  if (!started) return;
  started = false;
  // The handles close now: an open directory handle keeps others from
  // renaming the directories above it.
  if (reader) reader->stop();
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
  set_failure({});
  if (stream == nullptr) {
    set_failure("no stream");
    return 0;
  }
  if (stream->started) return 1;
  if (stream->loop == nullptr) {
    set_failure("the stream is not scheduled on a run loop");
    return 0;
  }
  try {
    stream->reader.reset();
    auto reader = std::make_unique<treewatch::RdcwReader>(
        stream->paths, [stream](treewatch::RecordBatch& batch) {
          return stream->deliver(batch);
        });
    std::string unwatchable = reader->start(stream->loop);
    if (!unwatchable.empty()) {
      set_failure(unwatchable);
      return 0;
    }
    stream->reader = std::move(reader);
    stream->started = true;
    return 1;
  } catch (const std::exception& e) {
    set_failure(e.what());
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

std::uint64_t stream_record_tracker(ConstFSEventStreamRef stream,
                                    std::size_t index) noexcept {
  if (stream == nullptr || stream->delivering == nullptr ||
      index >= stream->delivering->size()) {
    return 0;
  }
  return stream->delivering->tracker(index);
}

// The callback filters: one handle watches each whole tree here, so a
// directory left out would save nothing.
void stream_set_ignore(FSEventStreamRef /*stream*/,
                       std::shared_ptr<const IgnoreMatcher> /*matcher*/) {}

// Network drives are read as the system reports them; nothing is polled.
void stream_set_polling(FSEventStreamRef /*stream*/,
                        const PollSettings& /*settings*/) {}

std::size_t stream_handle_count(ConstFSEventStreamRef stream) noexcept {
  return stream != nullptr && stream->reader ? stream->reader->handle_count()
                                             : 0;
}

}  // namespace treewatch
