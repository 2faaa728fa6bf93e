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

// A path argument as read: its UTF-8 bytes and whether the JavaScript string
// held a lone surrogate. The host writes each lone surrogate as U+FFFD, so
// the bytes alone would name another file.
struct PathArg {
  std::string bytes;
  bool lone_surrogate = false;
};

// JavaScript thread.
Result<PathArg, BindingError> read_path_arg(napi_env env, napi_value value);

inline constexpr std::string_view kNulInPathReason =
    "path must not contain NUL characters";
inline constexpr std::string_view kLoneSurrogateReason =
    "path must not contain lone surrogates";

// The path text of a string argument: refused when it holds a NUL character,
// because a path cut short there would name another file, when it held a
// lone surrogate, or when it is not valid UTF-8.
Result<std::string_view, BindingError> path_text(const PathArg& path);

}  // namespace treewatch
