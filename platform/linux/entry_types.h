#pragma once

// The type of each entry that is not a plain file, as last told: links,
// and entries whose type could not be read (no bit), so that the removal
// of one says what its creation said; the kernel's removal event tells a
// directory from the rest, nothing more. Few directories have any.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/common/core_services.h"

namespace treewatch {

class EntryTypes {
 public:
  // The thread that reads the stream's inotify queue, for every member.

  // The directory watched as wd was watched just now, outside the start:
  // its files are noted too until the queue has been read to its end, so
  // that the removal of an entry seen by neither the walk nor an event is
  // not called a file's.
  void fresh(int wd) { fresh_.insert(wd); }
  // The type of entry name of the directory watched as wd.
  void note(int wd, std::string_view name, FSEventStreamEventFlags type);
  // The type of an entry that leaves, forgotten with it.
  FSEventStreamEventFlags take(int wd, std::string_view name);
  // The directory left the tree.
  void forget_dir(int wd) noexcept;
  // The queue was read to its end: every entry made before the walks has
  // been seen, and files need no note any more.
  void queue_read();

 private:
  using Names = std::vector<std::pair<std::string, FSEventStreamEventFlags>>;
  std::unordered_map<int, Names> kinds_;
  std::unordered_set<int> fresh_;
};

}  // namespace treewatch
