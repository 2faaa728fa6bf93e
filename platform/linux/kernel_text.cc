#include "platform/linux/kernel_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/unique_handle.h"

namespace treewatch {
namespace {

template <typename T>
bool parse_whole(std::string_view text, T& value, int base) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value, base);
  return error == std::errc() && at == end;
}

// The value of key in a line of space-separated key:value fields.
std::optional<std::string_view> field(std::string_view line,
                                      std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(at, end - at);
    if (token.size() > key.size() && token.starts_with(key) &&
        token[key.size()] == ':') {
      return token.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_kernel_text(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<long> parse_sysctl_number(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  long value = 0;
  if (!parse_whole(text, value, 10)) return std::nullopt;
  return value;
}

std::optional<std::vector<InotifyWatchInfo>> parse_inotify_fdinfo(
    std::string_view text) {
  std::vector<InotifyWatchInfo> watches;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    // The descriptor's own lines (pos, flags, mnt_id, ino) come first.
    if (!line.starts_with("inotify ")) continue;
    const std::optional<std::string_view> wd = field(line, "wd");
    const std::optional<std::string_view> mask = field(line, "mask");
    InotifyWatchInfo watch;
    if (!wd || !mask || !parse_whole(*wd, watch.wd, 16) || watch.wd < 0 ||
        !parse_whole(*mask, watch.mask, 16)) {
      return std::nullopt;
    }
    watches.push_back(watch);
  }
  return watches;
}

}  // namespace treewatch
