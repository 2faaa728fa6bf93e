#include "platform/linux/walk_ledger.h"

#include <utility>

namespace treewatch {

void WalkLedger::found(int wd, std::string_view name,
                       FSEventStreamEventFlags type) {
  EntryKey key{wd, std::string(name)};
  scanned_.insert(key);
  const auto [it, added] = found_at_.try_emplace(std::move(key), found_.size());
  if (!added) return;
  found_.push_back(Found{wd, std::string(name), type});
}

std::vector<WalkLedger::Found> WalkLedger::take_found() {
  found_at_.clear();
  return std::exchange(found_, {});
}

void WalkLedger::watched(const EntryKey& key) {
  unreadable_.erase(key);
  unopened_.erase(key);
}

void WalkLedger::forget(const EntryKey& key) {
  scanned_.erase(key);
  if (const auto it = found_at_.find(key); it != found_at_.end()) {
    found_[it->second].wd = -1;
    found_at_.erase(it);
  }
  unreadable_.erase(key);
  unopened_.erase(key);
}

}  // namespace treewatch
