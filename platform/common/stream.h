#pragma once

// The FSEventStream object of our layers. What every platform does alike
// lives here: the callback and its context, the paths, the run loop the
// stream is scheduled on, its ids and the records being delivered. How a
// platform watches is its StreamBackend.
#include <memory>
#include <string>
#include <vector>

#include "platform/common/core_services.h"
#include "platform/common/record_batch.h"

namespace treewatch {

class StreamBackend {
 public:
  StreamBackend() = default;
  StreamBackend(const StreamBackend&) = delete;
  StreamBackend& operator=(const StreamBackend&) = delete;
  StreamBackend(StreamBackend&&) = delete;
  StreamBackend& operator=(StreamBackend&&) = delete;
  virtual ~StreamBackend() = default;

  // The thread that starts the stream: the loop's, or any thread while the
  // loop does not run. Begins to watch the stream's paths, reporting on
  // loop; returns why it cannot, for people, or an empty text. A start that
  // fails has let go of what it took, and stop will not be called for it.
  // Throws what it cannot contain, such as std::bad_alloc.
  virtual std::string start(CFRunLoopRef loop) = 0;
  // The loop's thread. Once after each start that succeeded: reports
  // nothing more. May run inside the stream's callback.
  virtual void stop() noexcept = 0;
};

// Per platform: the backend of a stream just made, which it holds until the
// stream is released.
std::unique_ptr<StreamBackend> make_stream_backend(FSEventStreamObject& stream);

}  // namespace treewatch

struct FSEventStreamObject final {
  FSEventStreamObject(FSEventStreamCallback cb, const FSEventStreamContext* ctx,
                      std::vector<std::string> list);
  FSEventStreamObject(const FSEventStreamObject&) = delete;
  FSEventStreamObject& operator=(const FSEventStreamObject&) = delete;
  FSEventStreamObject(FSEventStreamObject&&) = delete;
  FSEventStreamObject& operator=(FSEventStreamObject&&) = delete;
  ~FSEventStreamObject();

  // The loop's thread, inside CFRunLoopRun. Hands batch to the callback;
  // returns whether the stream is still started, which the callback may
  // have changed.
  bool deliver(treewatch::RecordBatch& batch) noexcept;
  void stop() noexcept;

  // Fixed at creation.
  const FSEventStreamCallback callback;
  FSEventStreamContext context{};
  const std::vector<std::string> paths;
  std::unique_ptr<treewatch::StreamBackend> backend;

  // The thread of the loop the stream is scheduled on (or, before that loop
  // runs, the thread that schedules and starts it).
  CFRunLoopRef loop = nullptr;
  bool started = false;
  // The records the callback is being given, while it is.
  const treewatch::RecordBatch* delivering = nullptr;
};
