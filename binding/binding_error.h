#pragma once

#include <node_api.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "event/result.h"
#include "event/watch_error.h"

namespace treewatch {

// The host's status values keep their numbers; every status the host may add
// later shows as Unknown.
enum class BindingStatus : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  Unknown = 1024,
};

// Keeps 0 to 21 and maps every larger value to Unknown.
BindingStatus binding_status(std::uint32_t host_status) noexcept;
inline BindingStatus binding_status(napi_status host_status) noexcept {
  return binding_status(static_cast<std::uint32_t>(host_status));
}

// The text that reaches JavaScript as the error's code property.
std::string_view code_string(BindingStatus status) noexcept;

// A failure on its way to JavaScript. Errors made from a failing host call
// have an empty reason; all others carry one.
struct BindingError {
  BindingStatus status = BindingStatus::GenericFailure;
  std::string reason;

  static BindingError from_status(napi_status host_status);
  static BindingError from_watch_error(const WatchError& error);

  // The code string alone, or the code string, ", " and the reason.
  std::string display() const;
};

// The reason of a failure that carried no text of its own.
inline constexpr std::string_view kUntextedFailureReason =
    "unexpected failure inside the native module: Any";

using BindingResult = Result<napi_value, BindingError>;

// JavaScript thread. The statuses of the host calls are not examined: when
// one fails, whatever value the host left is used.
napi_value make_js_error(napi_env env, const BindingError& error) noexcept;
void throw_binding_error(napi_env env, const BindingError& error) noexcept;

// Turns an exception escaping an exported function's body into a
// GenericFailure, so that nothing unwinds into the host.
BindingError binding_error_from_exception(std::exception_ptr failure);

template <class Body>
BindingResult run_guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return unexpected(binding_error_from_exception(std::current_exception()));
  }
}

// Ends the process for a failure the module cannot recover from. The location
// names the place in the module, the message what went wrong.
[[noreturn]] void fatal_internal_error(const char* location,
                                       const char* message) noexcept;

}  // namespace treewatch
