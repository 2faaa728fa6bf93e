// The reader's side of the move settler: moves whose pair never came, put
// back where a walk saw them or taken for moves out of the tree; a known
// directory's landing on a name, settled by the events that follow it; and
// the records held below moved directories.
#include "platform/linux/inotify_reader.h"

namespace treewatch {
namespace {

// A directory a walk saw whose place cannot be checked yet (a move of a
// directory above it is still to come) is looked at again at each retry
// this many times, and then taken for gone.
constexpr int kMaxSettleTries = 8;

// The kernel numbers renames from one counter for the whole machine, so
// renames elsewhere may take numbers between an exchange's two halves.
constexpr std::uint32_t kExchangeCookieSpan = 1024;

bool exchange_cookie(std::uint32_t first, std::uint32_t second) noexcept {
  const std::uint32_t after = second - first;  // wraps as the counter does
  return after >= 1 && after <= kExchangeCookieSpan;
}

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

void InotifyReader::follow_landing(const inotify_event& event,
                                   std::string_view name, RecordBatch& out) {
  if (!landing_) return;
  Landing& landing = *landing_;
  if (name.empty() && event.wd == landing.displaced_wd &&
      (event.mask & (IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED)) != 0) {
    // Renamed over: the kernel tells the directory that was there of its
    // lost link at once, before the moved one hears of its move; an
    // exchange tells it nothing. Its own removal may come much later, while
    // anything holds it open.
    if ((event.mask & IN_IGNORED) == 0) {
      if (WatchNode* gone = tree_.find(landing.displaced_wd)) forget(gone);
    }
    landing.displaced_wd = -1;
  } else if (name.empty() && event.wd == landing.wd &&
             (event.mask & IN_MOVE_SELF) != 0) {
    landing.confirmed = true;
  } else if ((landing.displaced_wd >= 0 ||
              (landing.found && !landing.confirmed)) &&
             event.wd == landing.parent_wd &&
             (event.mask & (IN_MOVED_FROM | IN_ISDIR)) ==
                 (IN_MOVED_FROM | IN_ISDIR) &&
             exchange_cookie(landing.cookie, event.cookie) &&
             name == landing.name) {
    // The other half of an exchange: the kernel takes its cookie soon
    // after the first's, in the same call. It moves on the one kept here,
    // the older of the two at the name. A rename of the name that follows
    // a rename over it has a cookie of its own call, and the one that was
    // there then has no word of its link only if a walk watched it after
    // it was replaced; the present tells that case. The moved one may have
    // had no word from its own watch either, for the same reason. Where
    // the model had nothing here before, what leaves is not known to it.
    other_leaves_ = landing.displaced_wd < 0;
    landing_.reset();
    return;
  } else {
    settle_landing(out);
    return;
  }
  if (landing.confirmed && landing.displaced_wd < 0) landing_.reset();
}

void InotifyReader::settle_landing(RecordBatch& out) {
  const Landing landing = std::move(*landing_);
  landing_.reset();
  WatchNode* parent = tree_.find(landing.parent_wd);
  if (parent == nullptr) return;
  const auto still_here = [&](int wd) {
    WatchNode* n = wd >= 0 ? tree_.find(wd) : nullptr;
    return n != nullptr && n->parent == parent && n->name == landing.name
               ? n
               : nullptr;
  };
  if (WatchNode* there = still_here(landing.displaced_wd)) {
    // Neither replaced nor exchanged by what followed: kept only if it
    // stands where the other came from, or that cannot be looked at now.
    const Standing where =
        landing.from_wd >= 0
            ? stands_at(there, landing.from_wd, landing.from_name)
            : Standing::No;
    if (where == Standing::No) forget(there);
  }
  WatchNode* moved = still_here(landing.wd);
  // One the walk found here was looked at in the present already.
  if (landing.confirmed || landing.found || moved == nullptr) return;
  std::string path;
  if (!tree_.path_of(parent, path)) return;
  append_component(path, landing.name);
  // No word from its own watch: if another stands here while the parent is
  // where the model has it, ours goes back to waiting for its place. What
  // stands here is watched, but not moved here: it may be a directory that
  // a later event in the queue brings.
  if (open_node(moved).kind == OpenKind::Stale && open_node(parent)) {
    tree_.detach(moved);
    settler_.lost_place(moved, reads_);
    walk_entry(parent, landing.name, path, WalkMode::Silent, false, out);
  }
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
