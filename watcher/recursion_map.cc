#include "watcher/recursion_map.h"

#include "watcher/path_components.h"

namespace treewatch {

bool operator==(const PathKey& a, const PathKey& b) noexcept {
  return same_components(a.path_, b.path_);
}

std::size_t PathKeyHash::operator()(const PathKey& key) const noexcept {
  return hash_components(key.path());
}

}  // namespace treewatch
