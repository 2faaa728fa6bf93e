#include "binding/snapshot_calls.h"

#include <memory>
#include <string>
#include <utility>

#include "binding/binding_error.h"
#include "binding/event_delivery.h"
#include "binding/napi_string.h"
#include "binding/watch_options.h"
#include "event/event_json.h"
#include "snapshot/events_since.h"
#include "snapshot/snapshot_file.h"

namespace treewatch {
namespace {

enum class SnapshotCall : std::uint8_t { Write, EventsSince };

// One call's state, from the JavaScript thread to the pool's thread and
// back. The pool's thread touches only root, file, matcher and the
// results; the host handles only the JavaScript thread.
struct SnapshotWork {
  SnapshotCall call = SnapshotCall::Write;
  std::string root;
  std::string file;
  std::shared_ptr<IgnoreMatcher> matcher;
  // Set by the pool's thread.
  std::string failure;
  std::string events_json;

  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

std::string file_failure(const std::string& file, const std::string& why) {
  return "The snapshot " + file + " cannot be used: " + why + ".";
}

// The pool's thread.
void write_now(SnapshotWork& w) {
  EntryList entries;
  if (std::string why = walk_entries(w.root, w.matcher.get(), entries);
      !why.empty()) {
    w.failure = why;
    return;
  }
  w.failure = write_file_atomically(w.file, encode_snapshot(w.root, entries));
}

// The pool's thread.
void events_since_now(SnapshotWork& w) {
  auto bytes = read_whole_file(w.file);
  if (!bytes) {
    w.failure = file_failure(w.file, bytes.error());
    return;
  }
  auto before = decode_snapshot(bytes.value());
  if (!before) {
    w.failure = file_failure(w.file, before.error());
    return;
  }
  bytes.value().clear();
  bytes.value().shrink_to_fit();
  if (before.value().root != w.root) {
    w.failure =
        file_failure(w.file, "it was written for " + before.value().root +
                                 ", not for " + w.root);
    return;
  }
  EntryList now;
  if (std::string why = walk_entries(w.root, w.matcher.get(), now);
      !why.empty()) {
    w.failure = why;
    return;
  }
  std::string json = "[";
  for (const Event& event : events_since(w.root, before.value().entries, now)) {
    auto text = encode_event_json(event);
    if (!text) {
      w.failure = std::string(kInvalidUtf8PathReason);
      return;
    }
    if (json.size() > 1) json.push_back(',');
    json.append(text.value());
  }
  json.push_back(']');
  w.events_json = std::move(json);
}

void execute(napi_env /*env*/, void* data) noexcept {
  auto& w = *static_cast<SnapshotWork*>(data);
  try {
    if (w.call == SnapshotCall::Write) {
      write_now(w);
    } else {
      events_since_now(w);
    }
  } catch (const std::exception& e) {
    w.failure = e.what();
  } catch (...) {
    w.failure = "unexpected failure while walking the tree";
  }
}

// JavaScript thread; also when the host cancels the work at its teardown.
void complete(napi_env env, napi_status status, void* data) noexcept {
  std::unique_ptr<SnapshotWork> w(static_cast<SnapshotWork*>(data));
  napi_delete_async_work(env, w->work);
  if (status == napi_cancelled && w->failure.empty()) {
    w->failure = "the environment ended before the walk";
  }
  napi_value value = nullptr;
  if (!w->failure.empty()) {
    value = make_js_error(
        env, BindingError{BindingStatus::GenericFailure, w->failure});
    napi_reject_deferred(env, w->deferred, value);
    return;
  }
  if (w->call == SnapshotCall::Write) {
    napi_get_undefined(env, &value);
  } else if (napi_create_string_utf8(env, w->events_json.data(),
                                     w->events_json.size(),
                                     &value) != napi_ok) {
    value = make_js_error(env, BindingError{BindingStatus::GenericFailure,
                                            "the events do not fit a string"});
    napi_reject_deferred(env, w->deferred, value);
    return;
  }
  napi_resolve_deferred(env, w->deferred, value);
}

BindingResult start(napi_env env, napi_callback_info info, SnapshotCall call) {
  std::size_t count = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  if (napi_status s =
          napi_get_cb_info(env, info, &count, argv, nullptr, nullptr);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  auto w = std::make_unique<SnapshotWork>();
  w->call = call;
  for (auto [value, out] :
       {std::pair{argv[0], &w->root}, std::pair{argv[1], &w->file}}) {
    auto arg = read_path_arg(env, value);
    if (!arg) return unexpected(std::move(arg).error());
    auto text = path_text(arg.value());
    if (!text) return unexpected(std::move(text).error());
    *out = std::string(text.value());
  }
  auto options = read_watch_options(env, argv[2]);
  if (!options) return unexpected(std::move(options).error());
  if (!options.value().ignore.empty()) {
    w->matcher = std::make_shared<IgnoreMatcher>();
    if (std::string why =
            IgnoreMatcher::compile(options.value().ignore, *w->matcher);
        !why.empty()) {
      return unexpected(BindingError{BindingStatus::InvalidArg, why});
    }
  }
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &w->deferred, &promise);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  napi_value name = nullptr;
  const std::string_view label = "treewatch: snapshot walk";
  if (napi_status s =
          napi_create_string_utf8(env, label.data(), label.size(), &name);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  if (napi_status s = napi_create_async_work(env, nullptr, name, execute,
                                             complete, w.get(), &w->work);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  if (napi_status s = napi_queue_async_work(env, w->work); s != napi_ok) {
    napi_delete_async_work(env, w->work);
    return unexpected(BindingError::from_status(s));
  }
  static_cast<void>(w.release());  // complete's from now on
  return promise;
}

template <SnapshotCall Call>
napi_value exported(napi_env env, napi_callback_info info) noexcept {
  BindingResult result =
      run_guarded([&]() -> BindingResult { return start(env, info, Call); });
  if (result.has_value()) return result.value();
  throw_binding_error(env, result.error());
  return nullptr;
}

}  // namespace

napi_value write_snapshot(napi_env env, napi_callback_info info) noexcept {
  return exported<SnapshotCall::Write>(env, info);
}

napi_value get_events_since(napi_env env, napi_callback_info info) noexcept {
  return exported<SnapshotCall::EventsSince>(env, info);
}

}  // namespace treewatch
