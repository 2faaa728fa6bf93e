#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "binding/binding_error.h"
#include "event/event.h"
#include "event/event_fn.h"
#include "event/result.h"
#include "event/watch_error.h"

namespace treewatch {

// What crosses from the worker thread to the JavaScript thread: one event, or
// one failure for the callback. Allocated by the poster, owned by the host's
// queue in between, destroyed by the delivery step.
using DeliveryItem = std::variant<Event, BindingError>;

// Names the channels of this module among the host's async resources.
inline constexpr std::string_view kDeliveryResourceName =
    "treewatch.watch.delivery.js";
static_assert(kDeliveryResourceName.size() == 27);

inline constexpr std::string_view kInvalidUtf8PathReason =
    "path contains invalid UTF-8 characters";
inline constexpr std::string_view kCallFailedMessage =
    "Call JavaScript callback failed in thread safe function";

// The channel's handle and whether it may still be used. Shared by the
// channel's owner, the watch handle and the host's finalize routine, which may
// outlive the owner or be outlived by it: the host finalizes the channel on
// its own when the environment shuts down with the channel still open.
class ChannelState {
 public:
  explicit ChannelState(napi_threadsafe_function f) : function(f) {}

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

  std::mutex mutex;
  // Used only under mutex while closed is false.
  napi_threadsafe_function function;
  // Set once the host has finalized the channel, has refused an item for
  // closing (which takes this thread's reference away), or the owner has
  // released it. Guarded by mutex; after it is set, nobody touches function
  // again.
  bool closed = false;
};

// The channel to one JavaScript callback: a thread-safe function with an
// unbounded queue, released exactly once.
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

  // Any thread. Never blocks; an item the channel cannot take is destroyed
  // here and nothing is reported.
  void post(std::unique_ptr<DeliveryItem> item) noexcept;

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
