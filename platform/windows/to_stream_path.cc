// The stream's form of a path on Windows: absolute, its longest existing
// leading part resolved to the path by which the system knows that object
// (links followed, letter case and short names as stored), the missing rest
// kept as written; in the drive-letter or UNC form users see.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/cf/cf_error.h"
#include "platform/fsevents.h"
#include "platform/windows/win_handle.h"
#include "platform/windows/win_text.h"

namespace treewatch {
namespace {

CFStringRef fail(CFErrorRef* error, DWORD code, const std::string& what) {
  if (error != nullptr) {
    *error = make_cf_error(
        static_cast<int>(code),
        what + ": " + std::system_category().message(static_cast<int>(code)));
  }
  return nullptr;
}

bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY;
}

// The length of the part of an absolute path that cannot be cut: "C:\" or
// "\\server\share\".
std::size_t root_length(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':') return 3;
  if (path.starts_with(L"\\\\")) {
    const std::size_t server_end = path.find(L'\\', 2);
    if (server_end == std::wstring::npos) return path.size();
    const std::size_t share_end = path.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? path.size() : share_end + 1;
  }
  return path.size();
}

// The final path of an existing object, or 0 and the error.
DWORD final_path(const std::wstring& path, std::wstring& out) {
  // Neither read nor write access: the handle is only asked for its name.
  const UniqueWinHandle handle = own_file(
      CreateFileW(long_form(path).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return GetLastError();
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(
        handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return GetLastError();
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  out = short_form(buffer);
  return 0;
}

}  // namespace

CFStringRef to_stream_path(std::string_view path, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  if (path.empty()) return fail(error, ERROR_FILE_NOT_FOUND, "empty path");
  if (path.find('\0') != std::string_view::npos) {
    return fail(error, ERROR_INVALID_NAME, "path holds a NUL byte");
  }
  std::wstring given;
  if (!to_wide(path, given)) {
    return fail(error, ERROR_NO_UNICODE_TRANSLATION, "path is not valid UTF-8");
  }
  // Made absolute against the current directory, with "/" turned into "\"
  // and "." and ".." taken out, as the system does with every path it is
  // given; a long-form path is taken as it is.
  std::wstring absolute = given;
  if (!given.starts_with(L"\\\\?\\")) {
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
      return fail(error, GetLastError(), "cannot resolve " + std::string(path));
    absolute.assign(size, L'\0');
    const DWORD n =
        GetFullPathNameW(given.c_str(), size, absolute.data(), nullptr);
    if (n == 0 || n >= size) {
      return fail(error, GetLastError(), "cannot resolve " + std::string(path));
    }
    absolute.resize(n);
  } else {
    absolute = short_form(given);
  }
  const std::size_t keep = root_length(absolute);
  while (absolute.size() > keep && absolute.back() == L'\\')
    absolute.pop_back();
  // Try the whole path, then ever shorter leading parts, until one exists.
  std::size_t cut = absolute.size();
  for (;;) {
    const std::wstring head = absolute.substr(0, cut);
    std::wstring real;
    const DWORD failure = final_path(head, real);
    if (failure == 0) {
      std::wstring result = real;
      std::wstring_view rest = std::wstring_view(absolute).substr(cut);
      while (!rest.empty() && rest.front() == L'\\') rest.remove_prefix(1);
      if (!rest.empty()) {
        if (result.back() != L'\\') result.push_back(L'\\');
        result.append(rest);
      }
      const std::string text = to_utf8(result);
      CFStringRef string = CFStringCreateWithCString(nullptr, text.c_str(),
                                                     kCFStringEncodingUTF8);
      if (string == nullptr) {
        return fail(error, ERROR_NO_UNICODE_TRANSLATION,
                    "path is not valid Unicode: " + text);
      }
      return string;
    }
    // Missing: the part before may still exist. Anything else (no
    // permission, a link loop) fails.
    if (!missing(failure) || cut <= keep) {
      return fail(error, failure, "cannot resolve " + to_utf8(head));
    }
    const std::size_t slash = absolute.rfind(L'\\', cut - 1);
    cut = slash == std::wstring::npos || slash < keep ? keep : slash;
  }
}

}  // namespace treewatch
