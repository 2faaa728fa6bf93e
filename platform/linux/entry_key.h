#pragma once

// An entry of a watched directory: the directory's watch and the entry's
// name. The tracking's ledgers are keyed by it.
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace treewatch {

struct EntryKey {
  int wd;
  std::string name;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& k) const noexcept {
    return std::hash<std::string>()(k.name) ^
           (std::hash<int>()(k.wd) * 0x9E3779B97F4A7C15ULL);
  }
};

using EntrySet = std::unordered_set<EntryKey, EntryKeyHash>;

}  // namespace treewatch
