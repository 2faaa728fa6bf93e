// Companion add-on for the JavaScript tests. It exposes the binding's error
// handling directly, for the cases that watch and unwatch cannot provoke, and
// makes externals that are not watch handles.
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "binding/binding_error.h"
#include "binding/event_delivery.h"
#include "binding/napi_string.h"
#include "binding/watch_handle.h"
#include "binding/watch_options.h"
#include "event/event_fn.h"
#include "event/watch_error.h"
#include "platform/ignore_matcher.h"

namespace treewatch {
namespace {

// Reads the arguments a test passes; a test that passes the wrong kind gets
// the binding's own error for it.
struct Args {
  napi_value argv[2] = {nullptr, nullptr};
};

Args args_of(napi_env env, napi_callback_info info) {
  Args args;
  std::size_t count = 2;
  napi_get_cb_info(env, info, &count, args.argv, nullptr, nullptr);
  return args;
}

Result<std::uint32_t, BindingError> read_u32(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  if (napi_status s = napi_get_value_uint32(env, value, &n); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return n;
}

napi_value string_value(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

napi_value finish(napi_env env, BindingResult result) {
  if (result.has_value()) return result.value();
  throw_binding_error(env, result.error());
  return nullptr;
}

// codeString(status): the code string of a host status number.
napi_value code_string_of(napi_env env, napi_callback_info info) noexcept {
  Args args = args_of(env, info);
  return finish(env, run_guarded([&]() -> BindingResult {
                  auto n = read_u32(env, args.argv[0]);
                  if (!n) return unexpected(n.error());
                  return string_value(env,
                                      code_string(binding_status(n.value())));
                }));
}

// displayText(status, reason): the display text of such an error.
napi_value display_text_of(napi_env env, napi_callback_info info) noexcept {
  Args args = args_of(env, info);
  return finish(env, run_guarded([&]() -> BindingResult {
                  auto n = read_u32(env, args.argv[0]);
                  if (!n) return unexpected(n.error());
                  auto reason = read_string_arg(env, args.argv[1]);
                  if (!reason) return unexpected(reason.error());
                  BindingError error{binding_status(n.value()), reason.value()};
                  return string_value(env, error.display());
                }));
}

// makeError(status, reason): the JavaScript Error made from such an error.
napi_value make_error_of(napi_env env, napi_callback_info info) noexcept {
  Args args = args_of(env, info);
  return finish(env, run_guarded([&]() -> BindingResult {
                  auto n = read_u32(env, args.argv[0]);
                  if (!n) return unexpected(n.error());
                  auto reason = read_string_arg(env, args.argv[1]);
                  if (!reason) return unexpected(reason.error());
                  return make_js_error(
                      env,
                      BindingError{binding_status(n.value()), reason.value()});
                }));
}

// failInside(text): a body that fails unexpectedly, with text as the
// failure's message, or, when text is not a string, with a failure that
// carries no text at all.
napi_value fail_inside(napi_env env, napi_callback_info info) noexcept {
  Args args = args_of(env, info);
  return finish(env, run_guarded([&]() -> BindingResult {
                  auto text = read_string_arg(env, args.argv[0]);
                  if (text) throw std::runtime_error(text.value());
                  throw 42;
                }));
}

// failOnWorker(callback, text, path[, count]): a generic watcher error with
// text and path, given from a thread of its own to the same handler that
// watch gives its watcher, with the handler's mutex held as the watcher
// holds it. The watcher of this system reports only events, so nothing else
// reaches this row of the callback's errors. With a count, that many errors
// in a row, the text of each followed by a space and its number from 0.
napi_value fail_on_worker(napi_env env, napi_callback_info info) noexcept {
  napi_value argv[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t count = 4;
  napi_get_cb_info(env, info, &count, argv, nullptr, nullptr);
  return finish(
      env, run_guarded([&]() -> BindingResult {
        auto text = read_string_arg(env, argv[1]);
        if (!text) return unexpected(text.error());
        auto path = read_string_arg(env, argv[2]);
        if (!path) return unexpected(path.error());
        napi_valuetype count_type = napi_undefined;
        napi_typeof(env, argv[3], &count_type);
        std::uint32_t errors = 1;
        const bool numbered = count_type != napi_undefined;
        if (numbered) {
          auto n = read_u32(env, argv[3]);
          if (!n) return unexpected(n.error());
          errors = n.value();
        }
        auto delivery = EventDelivery::create(env, argv[0]);
        if (!delivery) {
          return unexpected(BindingError::from_status(delivery.error()));
        }
        // Released when this call returns; what it posted is
        // still delivered.
        SharedEventFn handler(
            std::make_unique<DeliveryHandler>(std::move(delivery).value()));
        std::thread worker([&] {
          for (std::uint32_t i = 0; i < errors; ++i) {
            WatchError error(WatchErrorKind::generic(
                numbered ? text.value() + " " + std::to_string(i)
                         : text.value()));
            error.add_path(path.value());
            const std::lock_guard lock(handler.mutex);
            handler.fn->handle(unexpected(std::move(error)));
          }
        });
        worker.join();
        napi_value undefined = nullptr;
        napi_get_undefined(env, &undefined);
        return undefined;
      }));
}

void free_foreign_record(napi_env /*env*/, void* data,
                         void* /*hint*/) noexcept {
  delete static_cast<std::uint64_t*>(data);
}

// makeForeignExternal(): an external of this module whose record begins
// with the same 64 bits as a watch handle's, but which carries no host tag.
napi_value make_foreign_external(napi_env env,
                                 napi_callback_info /*info*/) noexcept {
  auto* record = new std::uint64_t(kWatchHandleTypeTag.lower);
  napi_value value = nullptr;
  if (napi_create_external(env, record, free_foreign_record, nullptr, &value) !=
      napi_ok) {
    delete record;
    throw_binding_error(env, {BindingStatus::GenericFailure, "no external"});
    return nullptr;
  }
  return value;
}

// ignoredPaths({ ignore: globs }, paths): for each relative path, whether
// the native matcher ignores it, the path or a directory above it; a path
// that ends in '/' names a directory.
napi_value ignored_paths(napi_env env, napi_callback_info info) noexcept {
  Args args = args_of(env, info);
  return finish(
      env, run_guarded([&]() -> BindingResult {
        auto options = read_watch_options(env, args.argv[0]);
        if (!options) return unexpected(options.error());
        IgnoreMatcher matcher;
        if (std::string why =
                IgnoreMatcher::compile(options.value().ignore, matcher);
            !why.empty()) {
          return unexpected(BindingError{BindingStatus::InvalidArg, why});
        }
        std::uint32_t length = 0;
        if (napi_status s = napi_get_array_length(env, args.argv[1], &length);
            s != napi_ok) {
          return unexpected(BindingError::from_status(s));
        }
        napi_value result = nullptr;
        napi_create_array_with_length(env, length, &result);
        for (std::uint32_t i = 0; i < length; ++i) {
          napi_value element = nullptr;
          napi_get_element(env, args.argv[1], i, &element);
          auto text = read_string_arg(env, element);
          if (!text) return unexpected(text.error());
          std::string_view rel = text.value();
          const bool dir = rel.ends_with('/');
          if (dir) rel.remove_suffix(1);
          napi_value verdict = nullptr;
          napi_get_boolean(env, matcher.ignored(rel, dir), &verdict);
          napi_set_element(env, result, i, verdict);
        }
        return result;
      }));
}

struct Exported {
  const char* name;
  napi_callback callback;
};

constexpr Exported kExported[] = {
    {"codeString", code_string_of},
    {"displayText", display_text_of},
    {"makeError", make_error_of},
    {"failInside", fail_inside},
    {"makeForeignExternal", make_foreign_external},
    {"ignoredPaths", ignored_paths},
    {"failOnWorker", fail_on_worker},
};

}  // namespace
}  // namespace treewatch

extern "C" NAPI_MODULE_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports) {
  for (const auto& f : treewatch::kExported) {
    napi_value function = nullptr;
    if (napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr,
                             &function) != napi_ok ||
        napi_set_named_property(env, exports, f.name, function) != napi_ok) {
      napi_throw_error(env, nullptr, "test support failed to load");
      return nullptr;
    }
  }
  return exports;
}
