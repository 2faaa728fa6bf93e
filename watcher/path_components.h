#pragma once

// POSIX paths seen as sequences of components, without allocating: the
// stream callback filters every record through these on the worker thread.
//
// A leading "/" is the root component; separators are not components, so
// repeated and trailing separators make no difference; "." is dropped except
// as the first component of a relative path; ".." stays and is never
// resolved; components compare byte for byte. On Windows a backslash
// separates as "/" does.
#include <cstddef>
#include <string_view>

#include "platform/common/path_separators.h"

namespace treewatch {

constexpr bool is_path_separator(char c) noexcept {
  return kPathSeparators.find(c) != std::string_view::npos;
}

// Walks the components of one path, front to back. The path must outlive
// the cursor; every component returned is a view into it.
class ComponentCursor {
 public:
  explicit constexpr ComponentCursor(std::string_view path) noexcept
      : path_(path) {}

  // The next component, or false when the path has no more.
  constexpr bool next(std::string_view& component) noexcept {
    const std::size_t size = path_.size();
    if (pos_ == 0 && size > 0 && is_path_separator(path_[0])) {
      pos_ = skip_separators(1);
      component = path_.substr(0, 1);
      return true;
    }
    const bool first = pos_ == 0;
    pos_ = skip_separators(pos_);
    while (pos_ < size) {
      std::size_t end = path_.find_first_of(kPathSeparators, pos_);
      if (end == std::string_view::npos) end = size;
      std::string_view part = path_.substr(pos_, end - pos_);
      pos_ = skip_separators(end);
      // Only a relative path's very first component keeps its ".": it says
      // that the path is taken against the current directory.
      if (part != "." || first) {
        component = part;
        return true;
      }
    }
    return false;
  }

 private:
  [[nodiscard]] constexpr std::size_t skip_separators(
      std::size_t from) const noexcept {
    while (from < path_.size() && is_path_separator(path_[from])) ++from;
    return from;
  }

  std::string_view path_;
  std::size_t pos_ = 0;
};

// True when both paths have the same components.
bool same_components(std::string_view a, std::string_view b) noexcept;

// A hash over the components only, so that paths equal under
// same_components hash alike.
std::size_t hash_components(std::string_view path) noexcept;

// True when the components of root are a prefix of those of path.
bool starts_with_components(std::string_view path,
                            std::string_view root) noexcept;

// The recursion filter for one watched root: path lies at or below root, and
// either the watch is recursive, or path is root itself or one of its direct
// children.
bool root_admits(std::string_view root, bool recursive,
                 std::string_view path) noexcept;

}  // namespace treewatch
