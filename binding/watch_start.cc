#include "binding/watch_start.h"

#include <memory>
#include <mutex>
#include <utility>

#include "binding/watch_setup.h"

namespace treewatch {
namespace {

// The announcement's way from the stream's worker to the JavaScript thread,
// for as long as it may be used: the host may finalize the function on its
// own at the environment's teardown, while the worker is still walking.
struct StartSignal {
  std::mutex mutex;
  // Guarded by mutex; not called once closed is set.
  napi_threadsafe_function function = nullptr;
  bool closed = false;

  // The stream's worker thread, once. Never blocks.
  void announce() noexcept {
    std::lock_guard lock(mutex);
    if (closed) return;
    static_cast<void>(napi_call_threadsafe_function(function, nullptr,
                                                    napi_tsfn_nonblocking));
  }
  // JavaScript thread.
  void close() noexcept {
    std::lock_guard lock(mutex);
    closed = true;
  }
};

// One start on its way, owned by the host's thread-safe function from its
// creation until its finalize routine. JavaScript thread only, but for
// signal.
struct PendingStart {
  PreparedWatch watch;
  std::shared_ptr<StartSignal> signal = std::make_shared<StartSignal>();
  // Null once the promise is settled.
  napi_deferred deferred = nullptr;
};

void settle(napi_env env, napi_deferred& deferred,
            const BindingResult& result) noexcept {
  if (deferred == nullptr) return;
  napi_deferred d = std::exchange(deferred, nullptr);
  if (result.has_value()) {
    napi_resolve_deferred(env, d, result.value());
  } else {
    napi_reject_deferred(env, d, make_js_error(env, result.error()));
  }
}

// JavaScript thread, after the worker's announcement; env is null when the
// environment is going, and the finalize routine then ends the watch.
void finish_start(napi_env env, napi_value /*callback*/, void* context,
                  void* /*data*/) noexcept {
  auto* pending = static_cast<PendingStart*>(context);
  if (env == nullptr) return;
  napi_threadsafe_function function = nullptr;
  {
    std::lock_guard lock(pending->signal->mutex);
    function = pending->signal->function;
    pending->signal->closed = true;
  }
  const BindingResult result = run_guarded([&]() -> BindingResult {
    if (auto started = pending->watch.watcher->finish_run(); !started) {
      return unexpected(BindingError::from_watch_error(started.error()));
    }
    return hand_out_watch(env, std::move(pending->watch));
  });
  // A start that failed ends here, before its promise rejects.
  pending->watch.watcher.reset();
  settle(env, pending->deferred, result);
  napi_release_threadsafe_function(function, napi_tsfn_release);
}

// JavaScript thread, once the announcement is handled or the environment is
// torn down: a start still on its way is waited for and stopped with its
// watcher.
void start_finalized(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  auto* pending = static_cast<PendingStart*>(data);
  pending->signal->close();
  delete pending;
}

}  // namespace

BindingResult start_watch(napi_env env, napi_value path, napi_value callback,
                          napi_value options) {
  auto prepared = prepare_watch(env, path, callback, options);
  if (!prepared) return unexpected(std::move(prepared).error());
  auto pending = std::make_unique<PendingStart>();
  pending->watch = std::move(prepared).value();
  FsEventWatcher& watcher = *pending->watch.watcher;
  if (auto added = watcher.add_watched_path(pending->watch.path,
                                            RecursionMode::Recursive);
      !added) {
    return unexpected(BindingError::from_watch_error(added.error()));
  }
  // Before any delivery step can run: they run on this thread, and may run
  // before the start is over.
  pending->watch.channel->roots = watcher.roots();

  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &pending->deferred, &promise);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  napi_value name = nullptr;
  napi_threadsafe_function function = nullptr;
  napi_status s =
      napi_create_string_utf8(env, kStartResourceName, NAPI_AUTO_LENGTH, &name);
  if (s == napi_ok) {
    s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1,
                                        pending.get(), start_finalized,
                                        pending.get(), finish_start, &function);
  }
  if (s != napi_ok) {
    settle(env, pending->deferred,
           BindingResult(unexpected(BindingError::from_status(s))));
    return promise;
  }
  PendingStart* owned = pending.release();  // the host's from now on
  // Nobody else uses the signal before the stream starts.
  owned->signal->function = function;
  const BindingResult started = run_guarded([&]() -> BindingResult {
    auto signal = owned->signal;
    if (auto run = watcher.start_run([signal] { signal->announce(); }); !run) {
      return unexpected(BindingError::from_watch_error(run.error()));
    }
    return promise;
  });
  if (!started) {
    owned->signal->close();
    settle(env, owned->deferred, started);
    napi_release_threadsafe_function(function, napi_tsfn_abort);
  }
  return promise;
}

}  // namespace treewatch
