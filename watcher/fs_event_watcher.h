#pragma once

// Public face of the watcher, as the binding uses it. The private part is the
// watcher's own and may change; these signatures may not without the binding.
#include <string_view>

#include "event/event_fn.h"
#include "event/result.h"
#include "event/watch_error.h"

namespace treewatch {

enum class RecursionMode : std::uint8_t { Recursive, NonRecursive };

using WatchResult = Result<void, WatchError>;

class FsEventWatcher {
 public:
  // JavaScript thread only, for every member below. Construction cannot fail.
  explicit FsEventWatcher(EventHandler handler);
  FsEventWatcher(const FsEventWatcher&) = delete;
  FsEventWatcher& operator=(const FsEventWatcher&) = delete;
  FsEventWatcher(FsEventWatcher&&) = delete;
  FsEventWatcher& operator=(FsEventWatcher&&) = delete;
  // Stops the stream, then releases the fields.
  ~FsEventWatcher();

  // Stop, edit, run. Unexpected failures are thrown as std::runtime_error
  // (or a subclass) carrying their message.
  WatchResult watch_path(std::string_view path, RecursionMode mode);
  WatchResult unwatch_path(std::string_view path);

  // private: to be completed by the watcher (fields in order, run, stop, ...)
};

}  // namespace treewatch
