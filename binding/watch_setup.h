#pragma once

#include <node_api.h>

#include <memory>
#include <string>

#include "binding/binding_error.h"
#include "binding/event_delivery.h"
#include "binding/watch_handle.h"
#include "event/result.h"
#include "watcher/fs_event_watcher.h"

namespace treewatch {

// A watcher made from watch's three arguments, its options applied and its
// path not yet added. JavaScript thread only.
struct PreparedWatch {
  std::unique_ptr<FsEventWatcher> watcher;
  std::shared_ptr<ChannelState> channel;
  std::string path;
  bool persistent = true;
};

// JavaScript thread. The environment's watches, made with the module.
Result<WatchSet*, BindingError> watch_set(napi_env env);

// JavaScript thread. Checks the arguments in the order watch reports them.
Result<PreparedWatch, BindingError> prepare_watch(napi_env env, napi_value path,
                                                  napi_value callback,
                                                  napi_value options);

// JavaScript thread, once the watcher's stream runs: ends the watch's
// start by giving it to the environment's watch set and wrapping it in a
// handle for JavaScript.
BindingResult hand_out_watch(napi_env env, PreparedWatch prepared);

}  // namespace treewatch
