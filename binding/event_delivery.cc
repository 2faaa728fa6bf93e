#include "binding/event_delivery.h"

#include <string>
#include <utility>
#include <variant>

#include "event/event_json.h"
#include "watcher/stream_callback.h"

namespace treewatch {
namespace {

constexpr const char* kDeliveryLocation = "treewatch: event delivery";

// JavaScript thread, called by the host once it no longer uses the channel:
// after the release, or when the environment shuts down first. From here on
// the channel's memory may be gone, so the owner must stop touching it.
void channel_finalized(napi_env /*env*/, void* finalize_data,
                       void* /*hint*/) noexcept {
  std::unique_ptr<std::shared_ptr<ChannelState>> state(
      static_cast<std::shared_ptr<ChannelState>*>(finalize_data));
  std::lock_guard lock((*state)->mutex);
  (*state)->closed = true;
  (*state)->queue.clear();
}

void check_host_call(napi_status status, const char* message) noexcept {
  if (status != napi_ok) fatal_internal_error(kDeliveryLocation, message);
}

// Hands a value the callback threw (or an error about the failed call) to
// the host's uncaught-exception handling.
void raise_uncaught(napi_env env, napi_value value) noexcept {
  const napi_status s = napi_fatal_exception(env, value);
  // The host refuses with a pending-exception status when it can no longer
  // run JavaScript, which happens while the environment shuts down: nobody
  // is left to see the exception, so it is dropped like a refused item.
  if (s == napi_pending_exception) return;
  check_host_call(s, "raising an uncaught exception failed");
}

void report_call_status(napi_env env, napi_status call_status) noexcept {
  if (call_status == napi_ok) return;
  if (call_status == napi_pending_exception) {
    bool pending = false;
    check_host_call(napi_is_exception_pending(env, &pending),
                    "checking for a pending exception failed");
    // No exception but the pending-exception status: the host did not run
    // the callback because the environment is shutting down.
    if (!pending) return;
    napi_value thrown = nullptr;
    check_host_call(napi_get_and_clear_last_exception(env, &thrown),
                    "taking the callback's exception failed");
    raise_uncaught(env, thrown);
    return;
  }
  const std::string_view code = code_string(binding_status(call_status));
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error = nullptr;
  check_host_call(
      napi_create_string_utf8(env, code.data(), code.size(), &code_value),
      "creating an error code failed");
  check_host_call(
      napi_create_string_utf8(env, kCallFailedMessage.data(),
                              kCallFailedMessage.size(), &message_value),
      "creating an error message failed");
  check_host_call(napi_create_error(env, code_value, message_value, &error),
                  "creating an error failed");
  raise_uncaught(env, error);
}

// The event's text as a JavaScript string, or the failure the callback gets
// instead.
Result<napi_value, BindingError> event_text(napi_env env, const Event& event) {
  auto json = encode_event_json(event);
  if (!json.has_value()) {
    return unexpected(BindingError{BindingStatus::InvalidArg,
                                   std::string(kInvalidUtf8PathReason)});
  }
  napi_value text = nullptr;
  if (napi_status s = napi_create_string_utf8(env, json.value().data(),
                                              json.value().size(), &text);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return text;
}

napi_status call_with_error(napi_env env, napi_value receiver,
                            napi_value callback, const BindingError& error) {
  napi_value argv[] = {make_js_error(env, error)};
  return napi_call_function(env, receiver, callback, 1, argv, nullptr);
}

// Takes the event, so that it is freed once encoded, before JavaScript runs.
napi_status call_with_event(napi_env env, napi_value receiver,
                            napi_value callback, Event event) {
  auto text = event_text(env, event);
  { const Event encoded = std::move(event); }
  if (!text.has_value()) {
    return call_with_error(env, receiver, callback, text.error());
  }
  napi_value argv[2] = {nullptr, text.value()};
  check_host_call(napi_get_null(env, &argv[0]), "getting null failed");
  return napi_call_function(env, receiver, callback, 2, argv, nullptr);
}

// One item, one call of the callback; a dropped backlog, one call for each
// root's Rescan.
void call_with_item(napi_env env, napi_value receiver, napi_value callback,
                    const ChannelState& state, QueuedItem& item) {
  if (auto* event = std::get_if<Event>(&item)) {
    report_call_status(
        env, call_with_event(env, receiver, callback, std::move(*event)));
  } else if (auto* failure = std::get_if<QueuedFailure>(&item)) {
    const BindingError error{BindingStatus::GenericFailure,
                             std::move(failure->message)};
    report_call_status(env, call_with_error(env, receiver, callback, error));
  } else {
    for (Event& rescan : dropped_backlog_records(state.roots)) {
      report_call_status(
          env, call_with_event(env, receiver, callback, std::move(rescan)));
    }
  }
}

// JavaScript thread, run by the host for each wake-up. With a null env the
// host is discarding its queue at shutdown, and the state may be gone: the
// wake-up carries nothing to free. The context is the channel's state,
// which the host keeps until it has finalized the channel; only the
// null-env calls come after that.
void deliver(napi_env env, napi_value callback, void* context,
             void* /*data*/) noexcept {
  if (env == nullptr || callback == nullptr || context == nullptr) return;
  auto& state = *static_cast<ChannelState*>(context);
  // Nothing reaches the callback once its watch has ended.
  if (state.discarded) return;
  try {
    std::optional<QueuedItem> item = state.take();
    if (!item) return;
    napi_value receiver = nullptr;
    check_host_call(napi_get_undefined(env, &receiver),
                    "getting undefined failed");
    call_with_item(env, receiver, callback, state, *item);
  } catch (const std::exception& e) {
    fatal_internal_error(kDeliveryLocation, e.what());
  } catch (...) {
    fatal_internal_error(kDeliveryLocation, "unexpected failure in delivery");
  }
}

}  // namespace

Result<EventDelivery, napi_status> EventDelivery::create(napi_env env,
                                                         napi_value callback) {
  napi_value name = nullptr;
  if (napi_status s =
          napi_create_string_utf8(env, kDeliveryResourceName.data(),
                                  kDeliveryResourceName.size(), &name);
      s != napi_ok) {
    return unexpected(s);
  }
  auto state = std::make_shared<ChannelState>(nullptr);
  // The host owns this second reference from a successful creation until
  // its finalize routine runs.
  auto finalize_state = std::make_unique<std::shared_ptr<ChannelState>>(state);
  napi_threadsafe_function function = nullptr;
  if (napi_status s = napi_create_threadsafe_function(
          env, callback, nullptr, name, 0, 1, finalize_state.get(),
          channel_finalized, state.get(), deliver, &function);
      s != napi_ok) {
    return unexpected(s);
  }
  static_cast<void>(finalize_state.release());
  // Nobody else uses the state before the channel exists, so the handle is
  // stored without the lock.
  state->function = function;
  return EventDelivery(std::move(state));
}

EventDelivery::~EventDelivery() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  // What is queued is still delivered: the wake-up on its way takes the
  // first item, and the last item's step releases the channel.
  if (state_->woken) {
    state_->release_pending = true;
    return;
  }
  state_->release();
}

void ChannelState::set_high_water_mark(std::size_t mark) {
  std::lock_guard lock(mutex);
  queue.set_high_water_mark(mark);
}

void ChannelState::post(Result<Event, WatchError> result) noexcept {
  std::lock_guard lock(mutex);
  if (closed) return;
  try {
    if (result.has_value()) {
      queue.push(result.value());
    } else {
      queue.push(QueuedFailure{result.error().display()});
    }
  } catch (...) {
    // Memory ran short: the backlog goes, as above the mark, and its Rescan
    // stands for this item too.
    try {
      queue.drop_backlog();
    } catch (...) {
      queue.clear();
    }
  }
  if (!woken) wake();
}

void ChannelState::wake() noexcept {
  const napi_status s =
      napi_call_threadsafe_function(function, nullptr, napi_tsfn_nonblocking);
  if (s == napi_ok) {
    woken = true;
    return;
  }
  // The host's queue has no limit, so a refusal means the channel is
  // closing; the host has then taken this thread's reference, and the
  // channel must not be used again, not even to release it.
  closed = true;
  queue.clear();
}

std::optional<QueuedItem> ChannelState::take() {
  std::lock_guard lock(mutex);
  woken = false;
  std::optional<QueuedItem> item = queue.pop();
  if (closed) return item;
  // Posted before the callback runs, behind whatever else the host has
  // queued, so that other channels and the loop get their turns.
  if (queue.pending() > 0) {
    wake();
  } else if (release_pending) {
    release();
  }
  return item;
}

void ChannelState::release() noexcept {
  closed = true;
  if (napi_release_threadsafe_function(function, napi_tsfn_release) !=
      napi_ok) {
    fatal_internal_error(kDeliveryLocation,
                         "Threadsafe Function release failed");
  }
}

void ChannelState::unref(napi_env env) noexcept {
  std::lock_guard lock(mutex);
  if (!closed) static_cast<void>(napi_unref_threadsafe_function(env, function));
}

void ChannelState::discard() noexcept {
  std::lock_guard lock(mutex);
  discarded = true;
  queue.clear();
  if (closed) return;
  closed = true;
  // Abort rather than release: the host then drops the queue instead of
  // delivering it.
  if (napi_release_threadsafe_function(function, napi_tsfn_abort) != napi_ok) {
    fatal_internal_error(kDeliveryLocation,
                         "Threadsafe Function release failed");
  }
}

void DeliveryHandler::handle(Result<Event, WatchError> result) {
  delivery_.post(std::move(result));
}

}  // namespace treewatch
