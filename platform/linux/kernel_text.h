#pragma once

// What the kernel writes in /proc, read back. Each format is parsed here
// and nowhere else, so that every number the layer learns from the kernel
// goes through a function tested against the kernel's own output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace treewatch {

// Any thread. The whole text of a file the kernel makes up as it is read
// (it reports a size of 0, so it is read to its end), or nothing, with
// errno set, when it cannot be opened or read.
std::optional<std::string> read_kernel_text(const std::string& path);

// A number as a file of /proc/sys holds it: decimal digits, perhaps a
// sign, then a line feed. Nothing for any other text.
std::optional<long> parse_sysctl_number(std::string_view text);

// One watch of an inotify instance, as its descriptor's fdinfo lists it.
struct InotifyWatchInfo {
  int wd = -1;
  std::uint32_t mask = 0;  // the events of the watch, with its flag bits
  bool operator==(const InotifyWatchInfo&) const = default;
};

// The watches of an inotify descriptor's /proc/self/fdinfo text, in the
// order listed. The kernel writes every number of a watch line in
// hexadecimal without a prefix ("wd:1a" is watch 26). Nothing when a watch
// line cannot be read, since a watch left out would be taken for none.
std::optional<std::vector<InotifyWatchInfo>> parse_inotify_fdinfo(
    std::string_view text);

}  // namespace treewatch
