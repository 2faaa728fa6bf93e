#pragma once

// Every entry below a directory with what its stat says, for snapshots of
// a tree. The walk is the platform's fastest: on Linux the watcher's own
// tree walker, with one stat per entry relative to its directory's
// descriptor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ignore_matcher.h"

namespace treewatch {

enum class EntryType : std::uint8_t {
  File = 0,
  Dir = 1,
  Symlink = 2,
  Other = 3
};

struct EntryStat {
  EntryType type = EntryType::File;
  // 0 where the platform gives no file number.
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // Nanoseconds since 1970; the change and birth times are 0 where there
  // are none. An inode freed is soon given to a new file, which the birth
  // time tells apart.
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t birth_ns = 0;
  friend bool operator==(const EntryStat&, const EntryStat&) = default;
};

// Entries with their paths relative to the walked directory, '/' between
// components, packed into one buffer: a million of them stay small.
class EntryList {
 public:
  void add(std::string_view path, const EntryStat& stat) {
    text_.append(path);
    ends_.push_back(text_.size());
    stats_.push_back(stat);
  }
  void reserve(std::size_t entries, std::size_t bytes) {
    ends_.reserve(entries);
    stats_.reserve(entries);
    text_.reserve(bytes);
  }
  std::size_t size() const noexcept { return stats_.size(); }
  std::string_view path(std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  const EntryStat& stat(std::size_t i) const noexcept { return stats_[i]; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<EntryStat> stats_;
};

// Walks the directory root and everything below it, but not what matcher
// (which may be null) ignores, nor the inside of links. Entries that
// vanish during the walk are left out. Returns an empty text, or why the
// walk could not begin.
std::string walk_entries(const std::string& root, const IgnoreMatcher* matcher,
                         EntryList& out);

}  // namespace treewatch
