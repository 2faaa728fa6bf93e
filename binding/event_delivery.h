#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding_error.h"
#include "event/event.h"
#include "event/event_fn.h"
#include "event/event_queue.h"
#include "event/result.h"
#include "event/watch_error.h"

namespace treewatch {

// Names the channels of this module among the host's async resources.
inline constexpr std::string_view kDeliveryResourceName =
    "treewatch.watch.delivery.js";
static_assert(kDeliveryResourceName.size() == 27);

inline constexpr std::string_view kInvalidUtf8PathReason =
    "path contains invalid UTF-8 characters";
inline constexpr std::string_view kCallFailedMessage =
    "Call JavaScript callback failed in thread safe function";

// The channel's handle, whether it may still be used, and the queue of what
// waits for the callback. Shared by the channel's owner, the watch handle
// and the host's finalize routine, which may outlive the owner or be
// outlived by it: the host finalizes the channel on its own when the
// environment shuts down with the channel still open.
//
// What crosses from the worker thread to the JavaScript thread waits in
// queue, not in the host's queue, so that it is counted, bounded by the
// high-water mark and kept small. The host's queue holds at most one
// wake-up; each runs the delivery step, which takes one item and posts the
// next wake-up while more wait, so the callback is still called once per
// step, as the host paces them.
class ChannelState {
 public:
  explicit ChannelState(napi_threadsafe_function f) : function(f) {}

  // JavaScript thread, before the stream runs.
  void set_high_water_mark(std::size_t mark);
  // Any thread, in this module the worker's with the handler's mutex held.
  // Never blocks. Queues the event, or the failure's display text, and
  // posts a wake-up unless one is on its way.
  void post(Result<Event, WatchError> result) noexcept;
  // JavaScript thread, in the delivery step: the oldest item, if any, and
  // the wake-up for the next one.
  std::optional<QueuedItem> take();

  // JavaScript thread. Lets the event loop end while the channel is open,
  // for a watch that must not keep the process alive. A failure only means
  // the loop stays held, so it is not reported.
  void unref(napi_env env) noexcept;
  // JavaScript thread, once the watcher has stopped. Ends the channel at
  // once: what is still queued is dropped, not delivered, the callback is
  // let go and the event loop is no longer held. The owner's release then
  // has nothing left to do.
  void discard() noexcept;

  // JavaScript thread only: set by discard, read by the delivery step.
  bool discarded = false;
  // JavaScript thread only: the watched roots, as events name them, each of
  // which gets a Rescan where the queue dropped its backlog.
  std::vector<std::string> roots;

  std::mutex mutex;
  // Used only under mutex while closed is false.
  napi_threadsafe_function function;
  // Set once the host has finalized the channel, has refused an item for
  // closing (which takes this thread's reference away), or the owner has
  // released it. Guarded by mutex; after it is set, nobody touches function
  // again.
  bool closed = false;
  // Guarded by mutex. Emptied once the channel is closed or discarded.
  EventQueue queue;
  // Guarded by mutex: a wake-up is posted and its delivery step has not
  // taken an item yet. Set whenever queue holds something, so that every
  // item is taken.
  bool woken = false;
  // Guarded by mutex: the owner has gone while items were queued; the step
  // that takes the last of them releases the channel.
  bool release_pending = false;

 private:
  friend class EventDelivery;

  // With mutex held and the channel open.
  void wake() noexcept;
  void release() noexcept;
};

// The channel to one JavaScript callback: a thread-safe function, released
// exactly once, and the bounded queue of its state.
class EventDelivery {
 public:
  // JavaScript thread. Fails with the host's status, e.g. when callback is
  // not a function.
  static Result<EventDelivery, napi_status> create(napi_env env,
                                                   napi_value callback);

  EventDelivery(EventDelivery&& other) noexcept = default;
  EventDelivery& operator=(EventDelivery&&) = delete;
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;
  // Any thread; in this module the JavaScript thread. Releases the channel
  // unless the host has already ended it.
  ~EventDelivery();

  // Any thread. Never blocks; what the channel cannot take any more is
  // destroyed here and nothing is reported.
  void post(Result<Event, WatchError> result) noexcept {
    state_->post(std::move(result));
  }

  // A further hold on the channel's state, for control from the JavaScript
  // thread.
  std::shared_ptr<ChannelState> state() const { return state_; }

 private:
  explicit EventDelivery(std::shared_ptr<ChannelState> state)
      : state_(std::move(state)) {}

  // Null only in a moved-from object.
  std::shared_ptr<ChannelState> state_;
};

// The watcher's handler in this module: every result it is given goes into
// the channel.
class DeliveryHandler final : public EventFn {
 public:
  explicit DeliveryHandler(EventDelivery delivery)
      : delivery_(std::move(delivery)) {}

  // Worker thread, with the handler's mutex held.
  void handle(Result<Event, WatchError> result) override;

 private:
  EventDelivery delivery_;
};

}  // namespace treewatch
