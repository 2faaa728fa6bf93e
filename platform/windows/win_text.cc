#include "platform/windows/win_text.h"

#include <windows.h>

#include <climits>

namespace treewatch {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

void append_unit(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The slow path for text the system converter refuses: pairs become their
// code point, a lone surrogate stays a code unit of its own.
std::string encode_units(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      const char32_t low = text[++i];
      append_unit(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_unit(out, unit);
    }
  }
  return out;
}

}  // namespace

bool to_wide(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                        text.data(), size, nullptr, 0);
  if (units <= 0) return false;
  out.resize(static_cast<std::size_t>(units));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                             out.data(), units) == units;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX / 4) return encode_units(text);
  const int size = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                          nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return encode_units(text);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                          out.data(), bytes, nullptr, nullptr) != bytes) {
    return encode_units(text);
  }
  return out;
}

std::wstring long_form(std::wstring_view path) {
  if (path.starts_with(kLongPrefix)) return std::wstring(path);
  if (path.starts_with(L"\\\\")) {
    return std::wstring(kLongUncPrefix) + std::wstring(path.substr(2));
  }
  return std::wstring(kLongPrefix) + std::wstring(path);
}

std::wstring short_form(std::wstring_view path) {
  if (path.starts_with(kLongUncPrefix)) {
    return L"\\\\" + std::wstring(path.substr(kLongUncPrefix.size()));
  }
  if (path.starts_with(kLongPrefix)) {
    return std::wstring(path.substr(kLongPrefix.size()));
  }
  return std::wstring(path);
}

std::wstring fold_case(std::wstring_view text) {
  std::wstring out(text);
  if (out.empty() || out.size() > INT_MAX) return out;
  // Upper case by the invariant locale, as NTFS's own table compares
  // names; a failed mapping leaves the text as it was.
  const int size = static_cast<int>(out.size());
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), size,
                out.data(), size, nullptr, nullptr, 0);
  return out;
}

}  // namespace treewatch
