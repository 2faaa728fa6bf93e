#include "binding/napi_string.h"

#include "event/utf8.h"

namespace treewatch {
namespace {

// U+FFFD in UTF-8: what the host writes for a lone surrogate.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool has_lone_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_high_surrogate(text[i]) && i + 1 < text.size() &&
        is_low_surrogate(text[i + 1])) {
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      return true;
    }
  }
  return false;
}

Result<std::u16string, BindingError> read_utf16(napi_env env,
                                                napi_value value) {
  std::size_t length = 0;
  if (napi_status s =
          napi_get_value_string_utf16(env, value, nullptr, 0, &length);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  std::u16string units(length + 1, u'\0');
  std::size_t written = 0;
  if (napi_status s = napi_get_value_string_utf16(env, value, units.data(),
                                                  units.size(), &written);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  units.resize(written);
  return units;
}

}  // namespace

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

Result<PathArg, BindingError> read_path_arg(napi_env env, napi_value value) {
  auto bytes = read_string_arg(env, value);
  if (!bytes) return unexpected(std::move(bytes).error());
  PathArg path{std::move(bytes).value(), false};
  // Only a string whose bytes show U+FFFD can have held a lone surrogate;
  // the others are not read a second time.
  if (path.bytes.find(kReplacementCharacter) != std::string::npos) {
    auto units = read_utf16(env, value);
    if (!units) return unexpected(std::move(units).error());
    path.lone_surrogate = has_lone_surrogate(units.value());
  }
  return path;
}

Result<std::string_view, BindingError> path_text(const PathArg& path) {
  const std::string_view bytes = path.bytes;
  if (bytes.find('\0') != std::string_view::npos) {
    return unexpected(
        BindingError{BindingStatus::InvalidArg, std::string(kNulInPathReason)});
  }
  if (path.lone_surrogate) {
    return unexpected(BindingError{BindingStatus::InvalidArg,
                                   std::string(kLoneSurrogateReason)});
  }
  if (auto bad = find_utf8_error(bytes)) {
    return unexpected(
        BindingError{BindingStatus::InvalidArg, utf8_error_message(*bad)});
  }
  return bytes;
}

}  // namespace treewatch
