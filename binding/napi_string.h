#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "binding/binding_error.h"
#include "event/result.h"

namespace treewatch {

// The UTF-8 bytes of a JavaScript string argument, exactly as the host wrote
// them. JavaScript thread.
Result<std::string, BindingError> read_string_arg(napi_env env,
                                                  napi_value value);

inline constexpr std::string_view kNulInPathReason =
    "path must not contain NUL characters";

// The path text of a string argument: refused when it holds a NUL character,
// because a path cut short there would name another file, or when it is not
// valid UTF-8.
Result<std::string_view, BindingError> path_text(std::string_view bytes);

}  // namespace treewatch
