#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace treewatch {

// A watched root as the recursion map keys it: the path text as given, but
// compared and hashed by its components, so /a//b/ and /a/b are one key while
// ".." and letter case still tell keys apart.
class PathKey {
 public:
  explicit PathKey(std::string_view path) : path_(path) {}

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  friend bool operator==(const PathKey& a, const PathKey& b) noexcept;

 private:
  std::string path_;
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const noexcept;
};

// Watched root to its recursive flag (true for a recursive watch).
using RecursionMap = std::unordered_map<PathKey, bool, PathKeyHash>;

}  // namespace treewatch
