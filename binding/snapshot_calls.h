#pragma once

// The add-on's snapshot functions, which walk on a thread of the host's
// pool and settle a promise on the JavaScript thread:
//   writeSnapshot(root, file, options) -> Promise<undefined>
//   getEventsSince(root, file, options) -> Promise<string>, the JSON text
//   of an array of events
// root is a real path; options holds the ignore globs, as for watch.
#include <node_api.h>

namespace treewatch {

napi_value write_snapshot(napi_env env, napi_callback_info info) noexcept;
napi_value get_events_since(napi_env env, napi_callback_info info) noexcept;

}  // namespace treewatch
