#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "binding/binding_error.h"
#include "binding/napi_string.h"
#include "binding/snapshot_calls.h"
#include "binding/watch_handle.h"
#include "binding/watch_setup.h"
#include "binding/watch_start.h"
#include "watcher/fs_event_watcher.h"

namespace treewatch {
namespace {

constexpr std::string_view kForeignHandleReason =
    "T on get_value_external is not the type of wrapped object";

// JavaScript thread, at the environment's teardown: the end of its process
// or worker ends every watch it still has.
void finalize_watch_set(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  delete static_cast<WatchSet*>(data);
}

struct CallArgs {
  napi_value argv[3] = {nullptr, nullptr, nullptr};
};

// The arguments; missing ones come back as undefined. The count the host
// returns is not needed for that reason.
Result<CallArgs, BindingError> call_args(napi_env env,
                                         napi_callback_info info) {
  CallArgs args;
  std::size_t count = 3;
  napi_value self = nullptr;
  if (napi_status s =
          napi_get_cb_info(env, info, &count, args.argv, &self, nullptr);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return args;
}

BindingResult watch_body(napi_env env, const CallArgs& args) {
  auto prepared = prepare_watch(env, args.argv[0], args.argv[1], args.argv[2]);
  if (!prepared) return unexpected(std::move(prepared).error());
  PreparedWatch watch = std::move(prepared).value();
  if (auto watched =
          watch.watcher->watch_path(watch.path, RecursionMode::Recursive);
      !watched) {
    return unexpected(BindingError::from_watch_error(watched.error()));
  }
  // Before any delivery step can run: they run on this thread.
  watch.channel->roots = watch.watcher->roots();
  return hand_out_watch(env, std::move(watch));
}

BindingResult start_watch_body(napi_env env, const CallArgs& args) {
  return start_watch(env, args.argv[0], args.argv[1], args.argv[2]);
}

BindingResult unwatch_body(napi_env env, const CallArgs& args) {
  // The path is read before the handle is looked at, so a bad path is
  // reported even when the handle is bad too.
  auto path = read_path_arg(env, args.argv[1]);
  if (!path) return unexpected(std::move(path).error());

  void* data = nullptr;
  if (napi_status s = napi_get_value_external(env, args.argv[0], &data);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  bool ours = false;
  if (napi_status s = napi_check_object_type_tag(env, args.argv[0],
                                                 &kWatchHandleTypeTag, &ours);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  auto* record = static_cast<WatchHandle*>(data);
  if (!ours || record->type_tag != kWatchHandleTypeTag.lower) {
    return unexpected(BindingError{BindingStatus::InvalidArg,
                                   std::string(kForeignHandleReason)});
  }

  auto text = path_text(path.value());
  if (!text) return unexpected(std::move(text).error());
  const std::shared_ptr<ActiveWatch> watch = record->watch.lock();
  if (!watch) {
    return unexpected(BindingError::from_watch_error(
        WatchError(WatchErrorKind::no_such_watch())));
  }
  // A path the watcher does not know changes nothing; the watch goes on.
  if (auto removed = watch->watcher->unwatch_path(text.value()); !removed) {
    return unexpected(BindingError::from_watch_error(removed.error()));
  }
  // Every watcher of this module holds the one path its watch call gave it,
  // so after a removal the watch is over.
  watch->end();
  if (auto set = watch_set(env)) set.value()->remove(watch.get());
  record->watch.reset();

  napi_value result = nullptr;
  if (napi_status s = napi_get_undefined(env, &result); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return result;
}

// The calling protocol of both exported functions: read the arguments, run
// the body under the failure guard, return its value or throw its error.
template <BindingResult (*Body)(napi_env, const CallArgs&)>
napi_value exported(napi_env env, napi_callback_info info) noexcept {
  BindingResult result = run_guarded([&]() -> BindingResult {
    auto args = call_args(env, info);
    if (!args) return unexpected(std::move(args).error());
    return Body(env, args.value());
  });
  if (result.has_value()) return result.value();
  throw_binding_error(env, result.error());
  return nullptr;
}

struct ExportedFunction {
  std::string_view name;
  napi_callback callback;
};

constexpr ExportedFunction kExportedFunctions[] = {
    {"watch", exported<watch_body>},
    {"unwatch", exported<unwatch_body>},
    {"startWatch", exported<start_watch_body>},
    {"writeSnapshot", write_snapshot},
    {"getEventsSince", get_events_since},
};

Result<void, BindingError> define_functions(napi_env env, napi_value exports) {
  for (const ExportedFunction& f : kExportedFunctions) {
    napi_value function = nullptr;
    if (napi_status s = napi_create_function(env, f.name.data(), f.name.size(),
                                             f.callback, nullptr, &function);
        s != napi_ok) {
      return unexpected(BindingError::from_status(s));
    }
    if (napi_status s =
            napi_set_named_property(env, exports, f.name.data(), function);
        s != napi_ok) {
      return unexpected(BindingError::from_status(s));
    }
  }
  return {};
}

Result<void, BindingError> make_watch_set(napi_env env) {
  auto set = std::make_unique<WatchSet>();
  if (napi_status s =
          napi_set_instance_data(env, set.get(), finalize_watch_set, nullptr);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  static_cast<void>(set.release());  // the environment's from now on
  return {};
}

}  // namespace
}  // namespace treewatch

extern "C" NAPI_MODULE_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports) {
  auto defined = treewatch::define_functions(env, exports);
  if (defined) defined = treewatch::make_watch_set(env);
  if (defined) return exports;
  const std::string message =
      "Error initializing module: " + defined.error().display();
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}
