#pragma once

// What walks have found and what they could not open, kept between the
// walk and the queue's end. A walk sees the present while the queue may
// still speak of the past: an entry a walk reports as created must not be
// reported again by its own creation event, queued before the walk saw it,
// and an entry that cannot be opened is told of once, not at every look.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/common/core_services.h"
#include "platform/linux/entry_key.h"

namespace treewatch {

class WalkLedger {
 public:
  struct Found {
    int wd;  // -1 once the entry was removed again
    std::string name;
    FSEventStreamEventFlags type;
  };

  // The thread that reads the stream's inotify queue, for every member.

  // A walk reports the entry as created, once the queue has been read to
  // its end; its creation event, if still queued, is not reported again.
  void found(int wd, std::string_view name, FSEventStreamEventFlags type);
  bool has_found() const noexcept { return !found_.empty(); }
  // The entries found so far, in the order found, and none after it.
  std::vector<Found> take_found();
  // Whether a walk reported the entry already; the creation event that
  // asks is the last one that could, so the note goes.
  bool take_scanned(const EntryKey& key) { return scanned_.erase(key) != 0; }
  // The queue was read to its end: every creation event from before the
  // walks so far has been read.
  void queue_read() noexcept { scanned_.clear(); }

  // An entry that could not be opened for lack of descriptors; true the
  // first time, when it is to be told of.
  bool unopened(const EntryKey& key) { return unopened_.insert(key).second; }
  // One that cannot be read; true the first time. It waits for a change of
  // its mode.
  bool unreadable(const EntryKey& key) {
    return unreadable_.insert(key).second;
  }
  // Its mode changed: whether it was one that could not be read.
  bool take_unreadable(const EntryKey& key) {
    return unreadable_.erase(key) != 0;
  }
  // The entry was watched at last.
  void watched(const EntryKey& key);
  // The entry's name was taken away: nothing found or noted of it stands.
  void forget(const EntryKey& key);

 private:
  EntrySet scanned_;
  std::vector<Found> found_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> found_at_;
  EntrySet unreadable_;
  EntrySet unopened_;
};

}  // namespace treewatch
