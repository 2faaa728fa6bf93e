#include "platform/linux/held_records.h"

namespace treewatch {

void HeldRecords::hold(int wd, std::string_view name,
                       FSEventStreamEventFlags flags) {
  held_.push_back(Held{wd, std::string(name), flags});
}

void HeldRecords::drop_below(WatchTree& tree, const WatchNode* top) {
  std::erase_if(held_, [&](const Held& h) {
    for (const WatchNode* n = tree.find(h.wd); n != nullptr; n = n->parent) {
      if (n == top) return true;
    }
    return false;
  });
}

void HeldRecords::report(WatchTree& tree, const MoveSettler& settler,
                         const IsIgnored& ignored, RecordBatch& out) {
  // Paired: a directory whose move was read in two parts tells what
  // happened in it between them, under the name the move gave it; one that
  // left tells nothing.
  if (held_.empty()) return;
  std::erase_if(held_, [&](const Held& h) {
    const WatchNode* node = tree.find(h.wd);
    if (node == nullptr) return true;
    if (!tree.path_of(node, path_)) return !settler.pending_below(node);
    append_component(path_, h.name);
    const bool dir = (h.flags & kFSEventStreamEventFlagItemIsDir) != 0;
    if (!ignored(path_, dir)) out.add(path_, h.flags);
    return true;
  });
}

}  // namespace treewatch
