#pragma once

#include <memory>
#include <mutex>

#include "event/event.h"
#include "event/result.h"
#include "event/watch_error.h"

namespace treewatch {

// The watcher's event handler. Created on the JavaScript thread, called on a
// worker thread, always with the mutex of its SharedEventFn held.
class EventFn {
 public:
  EventFn() = default;
  EventFn(const EventFn&) = delete;
  EventFn& operator=(const EventFn&) = delete;
  EventFn(EventFn&&) = delete;
  EventFn& operator=(EventFn&&) = delete;
  virtual ~EventFn() = default;

  virtual void handle(Result<Event, WatchError> result) = 0;
};

// The handler as the watcher shares it with its running stream. poisoned is
// set when a call of fn ended in a failure while the mutex was held.
struct SharedEventFn {
  explicit SharedEventFn(std::unique_ptr<EventFn> f) : fn(std::move(f)) {}

  std::mutex mutex;
  bool poisoned = false;        // guarded by mutex
  std::unique_ptr<EventFn> fn;  // called with mutex held
};

using EventHandler = std::shared_ptr<SharedEventFn>;

}  // namespace treewatch
