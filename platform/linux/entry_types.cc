#include "platform/linux/entry_types.h"

#include <algorithm>

namespace treewatch {

void EntryTypes::note(int wd, std::string_view name,
                      FSEventStreamEventFlags type) {
  const bool plain =
      type == kFSEventStreamEventFlagItemIsDir ||
      (type == kFSEventStreamEventFlagItemIsFile && fresh_.count(wd) == 0);
  const auto it = kinds_.find(wd);
  if (plain && it == kinds_.end()) return;
  Names& names = plain ? it->second : kinds_[wd];
  const auto at = std::find_if(names.begin(), names.end(),
                               [&](const auto& n) { return n.first == name; });
  if (!plain) {
    if (at == names.end()) {
      names.emplace_back(name, type);
    } else {
      at->second = type;
    }
    return;
  }
  if (at == names.end()) return;
  names.erase(at);
  if (names.empty()) kinds_.erase(it);
}

FSEventStreamEventFlags EntryTypes::take(int wd, std::string_view name) {
  // In a directory watched just now, an entry may have come and gone
  // between the watch and the walk's look, unseen by either.
  const FSEventStreamEventFlags unknown =
      fresh_.count(wd) != 0 ? 0 : kFSEventStreamEventFlagItemIsFile;
  const auto it = kinds_.find(wd);
  if (it == kinds_.end()) return unknown;
  Names& names = it->second;
  const auto at = std::find_if(names.begin(), names.end(),
                               [&](const auto& n) { return n.first == name; });
  if (at == names.end()) return unknown;
  const FSEventStreamEventFlags type = at->second;
  names.erase(at);
  if (names.empty()) kinds_.erase(it);
  return type;
}

void EntryTypes::forget_dir(int wd) noexcept {
  kinds_.erase(wd);
  fresh_.erase(wd);
}

void EntryTypes::queue_read() {
  for (int wd : fresh_) {
    const auto it = kinds_.find(wd);
    if (it == kinds_.end()) continue;
    std::erase_if(it->second, [](const auto& n) {
      return n.second == kFSEventStreamEventFlagItemIsFile;
    });
    if (it->second.empty()) kinds_.erase(it);
  }
  fresh_.clear();
}

}  // namespace treewatch
