#pragma once

#include <node_api.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding_error.h"
#include "event/event_queue.h"
#include "event/result.h"
#include "platform/poll_settings.h"

namespace treewatch {

// The third argument of watch. Options it does not know are ignored, as
// Node.js does for its own watchers; each known one is checked for its
// type.
struct WatchOptions {
  // Whether the watch keeps the event loop, and so the process, alive.
  bool persistent = true;
  // signal is only checked here: the package's JavaScript face listens to
  // it, and aborting it calls unwatch.
  // The ignore globs, as the package's JavaScript face hands them over:
  // braces expanded, and only those this module matches itself.
  std::vector<std::string> ignore;
  // Whether mounts whose changes raise no event are polled, and how often.
  PollSettings polling;
  // How many events may wait for the callback before they are dropped for
  // one Rescan of the root: a positive integer.
  std::size_t high_water_mark = kDefaultHighWaterMark;
};

// Shorter intervals would poll a share harder than any tool needs; longer
// ones would hardly tell of a change at all.
inline constexpr int kMinPollIntervalMs = 10;
inline constexpr int kMaxPollIntervalMs = 3'600'000;

inline constexpr std::string_view kOptionsNotObjectReason =
    "options must be an object";

// JavaScript thread. undefined and null give the defaults. A wrong type is
// an InvalidArg error that names the option.
Result<WatchOptions, BindingError> read_watch_options(napi_env env,
                                                      napi_value options);

}  // namespace treewatch
