#pragma once

// The records of one batch, collected before the stream's callback sees
// them: paths packed into one buffer, flags and trackers beside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/core_services.h"

namespace treewatch {

class RecordBatch {
 public:
  // Appends a record and gives its index. A record equal to the one before
  // it (same path, same flags) is merged into it, except for renames, whose
  // two halves must both be seen.
  std::size_t add(std::string_view path, FSEventStreamEventFlags flags) {
    if (!flags_.empty() && flags_.back() == flags &&
        (flags & kFSEventStreamEventFlagItemRenamed) == 0 &&
        last_path() == path) {
      return flags_.size() - 1;
    }
    starts_.push_back(text_.size());
    text_.append(path);
    text_.push_back('\0');
    flags_.push_back(flags);
    trackers_.push_back(0);
    return flags_.size() - 1;
  }

  void set_flags(std::size_t index, FSEventStreamEventFlags flags) {
    flags_[index] = flags;
  }

  // The number that the two halves of one rename share; 0 for a record
  // whose other half, if any, is not known.
  void set_tracker(std::size_t index, std::uint64_t tracker) {
    trackers_[index] = tracker;
  }
  std::uint64_t tracker(std::size_t i) const noexcept { return trackers_[i]; }

  std::size_t size() const noexcept { return flags_.size(); }
  bool empty() const noexcept { return flags_.empty(); }
  std::string_view path(std::size_t i) const noexcept {
    return std::string_view(text_.data() + starts_[i]);
  }
  FSEventStreamEventFlags flags(std::size_t i) const noexcept {
    return flags_[i];
  }

  // The NUL-terminated paths, valid until the batch changes.
  std::vector<char*>& path_pointers() {
    pointers_.clear();
    for (std::size_t start : starts_) pointers_.push_back(text_.data() + start);
    return pointers_;
  }
  const std::vector<FSEventStreamEventFlags>& all_flags() const noexcept {
    return flags_;
  }

  void clear() noexcept {
    text_.clear();
    starts_.clear();
    flags_.clear();
    trackers_.clear();
  }

 private:
  std::string_view last_path() const noexcept { return path(size() - 1); }

  std::string text_;
  std::vector<std::size_t> starts_;
  std::vector<FSEventStreamEventFlags> flags_;
  std::vector<std::uint64_t> trackers_;
  std::vector<char*> pointers_;
};

}  // namespace treewatch
