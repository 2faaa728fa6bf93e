// The FSEventStream calls, over the backend of the platform.
#include "platform/common/stream.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "platform/cf/cf_object.h"
#include "platform/fsevents.h"

namespace {

// Ids increase across every stream of the process, as FSEvents ids do.
std::atomic<FSEventStreamEventId> next_event_id{1};

// Why the last FSEventStreamStart on this thread failed.
#if defined(_WIN32)
// Plain characters: MinGW's emulated thread-local storage of a DLL may be
// freed before a thread-local object's destructor runs.
thread_local char last_start_failure[512];

// Cuts the text to 511 bytes so the terminator fits: a 600-byte message keeps its first 511 bytes,
// and an empty one leaves an empty string.
void set_failure(std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), sizeof last_start_failure - 1);
  std::memcpy(last_start_failure, text.data(), n);
  last_start_failure[n] = '\0';
}
#else
thread_local std::string last_start_failure;

void set_failure(std::string_view text) { last_start_failure = text; }
#endif

}  // namespace

FSEventStreamObject::FSEventStreamObject(FSEventStreamCallback cb,
                                         const FSEventStreamContext* ctx,
                                         std::vector<std::string> list)
    : callback(cb), paths(std::move(list)) {
  if (ctx != nullptr) {
    context = *ctx;
    if (context.retain != nullptr) {
      context.info = const_cast<void*>(context.retain(context.info));
    }
  }
}

FSEventStreamObject::~FSEventStreamObject() {
  // The backend goes before info is released, so nothing it does while shutting down can meet an
  // info already given back.
  backend.reset();
  if (context.release != nullptr) context.release(context.info);
}

bool FSEventStreamObject::deliver(treewatch::RecordBatch& batch) noexcept {
  if (!started) return false;
  try {
    std::vector<FSEventStreamEventId> ids(batch.size());
    // Reserves a whole block of ids in one step, so streams on different threads never overlap:
    // with the counter at 5 and three records, this batch gets 5, 6 and 7 and the next starts at
    // 8. Relaxed order is enough, as the counter guards no other data.
    const FSEventStreamEventId first =
        next_event_id.fetch_add(batch.size(), std::memory_order_relaxed);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = first + i;
    std::vector<char*>& names = batch.path_pointers();
    // Lets stream_record_tracker look up rename halves in this batch while the callback runs.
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
  // Cleared before the backend stops, so that a stop or deliver reached from inside that call
  // returns at once.
  started = false;
  backend->stop();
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
      // Null entries are skipped, and the text is copied, so the stream does not depend on the
      // caller's array afterwards.
      if (path != nullptr) list.push_back(treewatch::string_text(path));
    }
    auto stream = std::make_unique<FSEventStreamObject>(callback, context,
                                                        std::move(list));
    // The backend is made from a finished stream. If this throws, the unique_ptr destroys the
    // stream, which also releases the context.
    stream->backend = treewatch::make_stream_backend(*stream);
    return stream.release();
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
    // An empty string from the backend means success. The started flag is set only afterwards, so
    // a failed start leaves the stream stopped and a later call tries again.
    const std::string failure = stream->backend->start(stream->loop);
    if (!failure.empty()) {
      set_failure(failure);
      return 0;
    }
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
  // Stops while loop is still set, as the backend was started on it. Later starts fail until the
  // stream is scheduled again.
  stream->stop();
  stream->loop = nullptr;
}

void FSEventStreamRelease(FSEventStreamRef stream) {
  if (stream == nullptr) return;
  stream->stop();
  delete stream;
}

namespace treewatch {

// The text is per thread, so ask on the thread that called FSEventStreamStart, before its next
// start.
std::string stream_start_failure() { return last_start_failure; }

// The index is the record's position in the arrays the callback received. A null stream or an
// index past the batch gives 0, the same as a record with no known other half.
std::uint64_t stream_record_tracker(ConstFSEventStreamRef stream,
                                    std::size_t index) noexcept {
  if (stream == nullptr || stream->delivering == nullptr ||
      index >= stream->delivering->size()) {
    return 0;
  }
  return stream->delivering->tracker(index);
}

}  // namespace treewatch
