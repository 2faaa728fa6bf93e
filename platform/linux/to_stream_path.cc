// The stream's form of a path: absolute, its longest existing leading part
// resolved to the real path, the missing rest kept as written.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/cf/cf_error.h"
#include "platform/fsevents.h"

namespace treewatch {
namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

CFStringRef fail(CFErrorRef* error, int code, const std::string& what) {
  if (error != nullptr) {
    *error = make_cf_error(code, what + ": " + std::strerror(code));
  }
  return nullptr;
}

// Joins the resolved prefix and the rest, with one separator between the
// components of the rest and none at its end.
std::string join(std::string base, std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') ++i;
    const std::size_t end = std::min(rest.find('/', i), rest.size());
    if (end > i) {
      if (base.empty() || base.back() != '/') base.push_back('/');
      base.append(rest.substr(i, end - i));
    }
    i = end;
  }
  return base;
}

}  // namespace

CFStringRef to_stream_path(std::string_view path, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  if (path.empty()) return fail(error, ENOENT, "empty path");
  if (path.find('\0') != std::string_view::npos) {
    return fail(error, EINVAL, "path holds a NUL byte");
  }
  std::string absolute;
  if (path.front() != '/') {
    std::unique_ptr<char, FreeDeleter> cwd(getcwd(nullptr, 0));
    if (!cwd) return fail(error, errno, "cannot read the current directory");
    absolute = join(cwd.get(), path);
  } else {
    absolute = join("/", path);
  }
  // Try the whole path, then ever shorter leading parts, until one exists.
  std::size_t cut = absolute.size();
  for (;;) {
    const std::string head = absolute.substr(0, cut == 0 ? 1 : cut);
    std::unique_ptr<char, FreeDeleter> real(realpath(head.c_str(), nullptr));
    if (real) {
      const std::string result =
          join(real.get(), std::string_view(absolute).substr(head.size()));
      CFStringRef string = CFStringCreateWithCString(nullptr, result.c_str(),
                                                     kCFStringEncodingUTF8);
      if (string == nullptr) {
        return fail(error, EILSEQ, "path is not valid UTF-8: " + result);
      }
      return string;
    }
    // Missing, or a file where a directory was expected: the part before
    // may still exist. Anything else (no permission, a link loop) fails.
    if (errno != ENOENT && errno != ENOTDIR) {
      return fail(error, errno, "cannot resolve " + head);
    }
    if (head == "/") return fail(error, errno, "cannot resolve /");
    cut = absolute.rfind('/', cut - 1);
    if (cut == std::string::npos) cut = 0;
  }
}

}  // namespace treewatch
