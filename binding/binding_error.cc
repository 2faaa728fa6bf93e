#include "binding/binding_error.h"

#include <stdexcept>

namespace treewatch {
namespace {

struct StatusCode {
  BindingStatus status;
  std::string_view code;
};

inline constexpr StatusCode kStatusCodes[] = {
    {BindingStatus::Ok, "Ok"},
    {BindingStatus::InvalidArg, "InvalidArg"},
    {BindingStatus::ObjectExpected, "ObjectExpected"},
    {BindingStatus::StringExpected, "StringExpected"},
    {BindingStatus::NameExpected, "NameExpected"},
    {BindingStatus::FunctionExpected, "FunctionExpected"},
    {BindingStatus::NumberExpected, "NumberExpected"},
    {BindingStatus::BooleanExpected, "BooleanExpected"},
    {BindingStatus::ArrayExpected, "ArrayExpected"},
    {BindingStatus::GenericFailure, "GenericFailure"},
    {BindingStatus::PendingException, "PendingException"},
    {BindingStatus::Cancelled, "Cancelled"},
    {BindingStatus::EscapeCalledTwice, "EscapeCalledTwice"},
    {BindingStatus::HandleScopeMismatch, "HandleScopeMismatch"},
    {BindingStatus::CallbackScopeMismatch, "CallbackScopeMismatch"},
    {BindingStatus::QueueFull, "QueueFull"},
    {BindingStatus::Closing, "Closing"},
    {BindingStatus::BigintExpected, "BigintExpected"},
    {BindingStatus::DateExpected, "DateExpected"},
    {BindingStatus::ArrayBufferExpected, "ArrayBufferExpected"},
    {BindingStatus::DetachableArraybufferExpected,
     "DetachableArraybufferExpected"},
    {BindingStatus::WouldDeadlock, "WouldDeadlock"},
    {BindingStatus::Unknown, "Unknown"},
};

// The host statuses that keep their own value; the row before Unknown.
inline constexpr std::uint32_t kLastHostStatus =
    static_cast<std::uint32_t>(BindingStatus::WouldDeadlock);

}  // namespace

BindingStatus binding_status(std::uint32_t host_status) noexcept {
  return host_status <= kLastHostStatus ? BindingStatus{host_status}
                                        : BindingStatus::Unknown;
}

std::string_view code_string(BindingStatus status) noexcept {
  for (const StatusCode& row : kStatusCodes) {
    if (row.status == status) return row.code;
  }
  return "Unknown";
}

BindingError BindingError::from_status(napi_status host_status) {
  return {binding_status(host_status), {}};
}

BindingError BindingError::from_watch_error(const WatchError& error) {
  return {BindingStatus::GenericFailure, error.display()};
}

std::string BindingError::display() const {
  std::string text(code_string(status));
  if (!reason.empty()) {
    text += ", ";
    text += reason;
  }
  return text;
}

napi_value make_js_error(napi_env env, const BindingError& error) noexcept {
  const std::string_view code = code_string(error.status);
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error_value = nullptr;
  napi_create_string_utf8(env, code.data(), code.size(), &code_value);
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(),
                          &message_value);
  napi_create_error(env, code_value, message_value, &error_value);
  return error_value;
}

void throw_binding_error(napi_env env, const BindingError& error) noexcept {
  napi_throw(env, make_js_error(env, error));
}

BindingError binding_error_from_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    if (!text.empty())
      return {BindingStatus::GenericFailure, std::string(text)};
  } catch (...) {
  }
  return {BindingStatus::GenericFailure, std::string(kUntextedFailureReason)};
}

void fatal_internal_error(const char* location, const char* message) noexcept {
  napi_fatal_error(location, NAPI_AUTO_LENGTH, message, NAPI_AUTO_LENGTH);
}

}  // namespace treewatch
