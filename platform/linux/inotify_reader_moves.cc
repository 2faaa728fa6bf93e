// The reader's side of the move settler: moves whose pair never came, put
// back where a walk saw them or taken for moves out of the tree, and the
// records held below them.
#include "platform/linux/inotify_reader.h"

namespace treewatch {
namespace {

// A directory a walk saw whose place cannot be checked yet (a move of a
// directory above it is still to come) is looked at again at each retry
// this many times, and then taken for gone.
constexpr int kMaxSettleTries = 8;

}  // namespace

void InotifyReader::settle_moves(bool every_one, RecordBatch& out) {
  std::vector<MoveSettler::Settled> due = settler_.due(reads_, every_one);
  // A walk that puts one directory back may see another of these inside
  // it, so the sightings are looked at again until none is new.
  for (bool progress = !due.empty(); progress;) {
    progress = false;
    for (MoveSettler::Settled& settled : due) {
      if (settle_sighted(settled, every_one, out)) progress = true;
    }
  }
  // Moved out of the tree: nothing inside it is reported any more.
  for (const MoveSettler::Settled& settled : due) {
    if (settled.node != nullptr) forget(settled.node);
  }
}

bool InotifyReader::settle_sighted(MoveSettler::Settled& settled,
                                   bool every_one, RecordBatch& out) {
  if (settled.node == nullptr) return false;
  if (!settled.seen) settled.seen = settler_.take_sighting(settled.node);
  if (!settled.seen) return false;
  const Reattached result = every_one
                                ? reattach(settled.node, *settled.seen, out)
                                : Reattached::Unsure;
  if (result == Reattached::NotThere ||
      (result == Reattached::Unsure && every_one &&
       ++unsettled_[settled.node] > kMaxSettleTries)) {
    settled.seen.reset();
    return false;
  }
  if (result == Reattached::Unsure) {
    // Seen during this very settling, or where the model's path to the
    // place no longer leads, because a move of a directory above it came
    // after the queue was read to its end: it waits for the next read,
    // like the others a walk saw.
    settler_.lost_place(settled.node, reads_);
    settler_.sighted(settled.node, settled.seen->parent_wd,
                     std::move(settled.seen->name));
  } else {
    unsettled_.erase(settled.node);
  }
  settled.node = nullptr;
  return true;
}

InotifyReader::Reattached InotifyReader::reattach(
    WatchNode* node, const MoveSettler::Sighting& seen, RecordBatch& out) {
  // A walk saw it inside the tree after it left its old place, where no
  // watch could see it arrive: it is there if the kernel's watch says so.
  WatchNode* parent = tree_.find(seen.parent_wd);
  if (parent == nullptr) return Reattached::NotThere;
  // Without the place's parent where the model has it, nothing can be
  // told yet.
  std::string path;
  if (!tree_.path_of(parent, path)) return Reattached::Unsure;
  OpenResult dir = open_node(parent);
  if (!dir) return Reattached::Unsure;
  OpenResult there = open_dir_at(dir.fd.get(), seen.name.c_str());
  dir.fd.reset();
  if (!there) return Reattached::NotThere;
  append_component(path, seen.name);
  if (add_dir_watch(there.fd.get(), path).wd != node->wd) {
    return Reattached::NotThere;
  }
  tree_.attach(node, parent, seen.name);
  ++pass_;
  node->seen = pass_;
  walk(node, std::move(there.fd), path, WalkMode::Reattach, out);
  out.add(path, kFSEventStreamEventFlagItemRenamed |
                    kFSEventStreamEventFlagItemIsDir);
  drop_held_below(node);
  return Reattached::Yes;
}

void InotifyReader::report_held(RecordBatch& out) {
  held_.report(
      tree_, settler_,
      [this](std::string_view path, bool is_dir) {
        return ignored(path, is_dir);
      },
      out);
}

}  // namespace treewatch
