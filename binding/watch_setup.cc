#include "binding/watch_setup.h"

#include <utility>

#include "binding/napi_string.h"
#include "binding/watch_options.h"
#include "event/event_fn.h"

namespace treewatch {
namespace {

// JavaScript thread, when the handle is collected or the environment is torn
// down. The handle owns only its record: a watch still running goes on
// without it.
void finalize_watch_handle(napi_env /*env*/, void* data,
                           void* /*hint*/) noexcept {
  delete static_cast<WatchHandle*>(data);
}

}  // namespace

Result<WatchSet*, BindingError> watch_set(napi_env env) {
  void* data = nullptr;
  if (napi_status s = napi_get_instance_data(env, &data); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  if (data == nullptr) {
    return unexpected(BindingError{BindingStatus::GenericFailure,
                                   "the module has no watch set"});
  }
  return static_cast<WatchSet*>(data);
}

Result<PreparedWatch, BindingError> prepare_watch(napi_env env,
                                                  napi_value path_value,
                                                  napi_value callback,
                                                  napi_value options_value) {
  auto path = read_path_arg(env, path_value);
  if (!path) return unexpected(std::move(path).error());

  auto delivery = EventDelivery::create(env, callback);
  if (!delivery) return unexpected(BindingError::from_status(delivery.error()));
  std::shared_ptr<ChannelState> channel = delivery.value().state();
  auto handler = std::make_shared<SharedEventFn>(
      std::make_unique<DeliveryHandler>(std::move(delivery).value()));
  // From here on every early return destroys the watcher, and with it the
  // last hold on the handler, which releases the channel.
  auto watcher = std::make_unique<FsEventWatcher>(std::move(handler));

  auto options = read_watch_options(env, options_value);
  if (!options) return unexpected(std::move(options).error());
  // Only checked here, so that a module without one fails before a stream
  // is started; the handle asks again.
  auto set = watch_set(env);
  if (!set) return unexpected(std::move(set).error());

  auto text = path_text(path.value());
  if (!text) return unexpected(std::move(text).error());
  if (!options.value().ignore.empty()) {
    auto matcher = std::make_shared<IgnoreMatcher>();
    if (std::string why =
            IgnoreMatcher::compile(options.value().ignore, *matcher);
        !why.empty()) {
      return unexpected(BindingError{BindingStatus::InvalidArg, why});
    }
    watcher->set_ignore(std::move(matcher));
  }
  watcher->set_polling(options.value().polling);
  watcher->set_high_water_mark(options.value().high_water_mark);
  channel->set_high_water_mark(options.value().high_water_mark);
  return PreparedWatch{std::move(watcher), std::move(channel),
                       std::string(text.value()), options.value().persistent};
}

BindingResult hand_out_watch(napi_env env, PreparedWatch prepared) {
  auto set = watch_set(env);
  if (!set) return unexpected(std::move(set).error());
  if (!prepared.persistent) prepared.channel->unref(env);
  // From here on an early return ends the watch with this holder.
  auto watch = std::make_shared<ActiveWatch>(std::move(prepared.watcher),
                                             std::move(prepared.channel));

  auto record = std::make_unique<WatchHandle>(watch);
  napi_value external = nullptr;
  if (napi_status s = napi_create_external(
          env, record.get(), finalize_watch_handle, nullptr, &external);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  static_cast<void>(record.release());  // the external's from now on
  if (napi_status s = napi_type_tag_object(env, external, &kWatchHandleTypeTag);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  set.value()->add(watch);
  return external;
}

}  // namespace treewatch
