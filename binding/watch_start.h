#pragma once

#include <node_api.h>

#include "binding/binding_error.h"

namespace treewatch {

// Names the start-up announcements of this module among the host's async
// resources.
inline constexpr char kStartResourceName[] = "treewatch.watch.start";

// JavaScript thread. watch without the wait for the start-up walk: the
// arguments are checked and the path added as watch does, failing as it
// does; then the stream starts, its own worker walks the tree, and the
// returned promise resolves with a watch handle once every directory is
// watched, or rejects with the error watch would have thrown. Events of
// changes made meanwhile may reach the callback before the promise settles.
BindingResult start_watch(napi_env env, napi_value path, napi_value callback,
                          napi_value options);

}  // namespace treewatch
