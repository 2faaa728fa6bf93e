#pragma once

// Records of changes below a directory whose move is not settled yet: the
// move settler's other half. While the model does not know where such a
// directory is, its changes have no path; they wait here and are reported
// under the name the move gives it, or dropped with it when it left.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/core_services.h"
#include "platform/common/record_batch.h"
#include "platform/linux/inotify_tree.h"
#include "platform/linux/move_settler.h"

namespace treewatch {

class HeldRecords {
 public:
  // Whether a record of the path (of a directory, if is_dir) is left out.
  using IsIgnored = std::function<bool(std::string_view path, bool is_dir)>;

  // The thread that reads the stream's inotify queue, for every member.

  // The record of entry name of the directory watched as wd.
  void hold(int wd, std::string_view name, FSEventStreamEventFlags flags);
  // top was found again by a walk: where it was when the held changes
  // below it happened is not known, only where it is now, and a record of
  // it made after the walk covers them instead.
  void drop_below(WatchTree& tree, const WatchNode* top);
  // Reports every held record whose directory has a place again, and drops
  // those whose directory left the tree or waits for no move any more.
  void report(WatchTree& tree, const MoveSettler& settler,
              const IsIgnored& ignored, RecordBatch& out);
  bool empty() const noexcept { return held_.empty(); }

 private:
  struct Held {
    int wd;
    std::string name;
    FSEventStreamEventFlags flags;
  };
  std::vector<Held> held_;
  std::string path_;  // reused for the paths of reported records
};

}  // namespace treewatch
