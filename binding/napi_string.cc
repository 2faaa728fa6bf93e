#include "binding/napi_string.h"

#include "event/utf8.h"

namespace treewatch {

Result<std::string, BindingError> read_string_arg(napi_env env,
                                                  napi_value value) {
  std::size_t length = 0;
  if (napi_status s =
          napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  // The host always ends what it writes with a NUL, so the buffer needs one
  // byte more than the text.
  std::string bytes(length + 1, '\0');
  std::size_t written = 0;
  if (napi_status s = napi_get_value_string_utf8(env, value, bytes.data(),
                                                 bytes.size(), &written);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  bytes.resize(written);
  return bytes;
}

Result<std::string_view, BindingError> path_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) {
    return unexpected(
        BindingError{BindingStatus::InvalidArg, std::string(kNulInPathReason)});
  }
  if (auto bad = find_utf8_error(bytes)) {
    return unexpected(
        BindingError{BindingStatus::InvalidArg, utf8_error_message(*bad)});
  }
  return bytes;
}

}  // namespace treewatch
