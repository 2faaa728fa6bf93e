// The reader's events of entries of watched directories: an entry made,
// moved in, removed, moved out, or changed in place.
#include "platform/linux/inotify_reader.h"

namespace treewatch {

void InotifyReader::on_entry_event(WatchNode* node, const inotify_event& event,
                                   std::string_view name, RecordBatch& out) {
  const MaskRule* rule = rule_for(event.mask);
  if (rule == nullptr) return;
  EntryEvent e{node,
               event,
               name,
               EntryKey{node->wd, std::string(name)},
               false,
               (event.mask & IN_ISDIR) != 0,
               IgnoreVerdict::Keep,
               {}};
  e.placed = tree_.path_of(node, e.path);
  if (e.placed) {
    append_component(e.path, name);
    e.ignore = ignore_verdict(e.path, e.is_dir);
  }
  if (e.ignore == IgnoreVerdict::Ignore) {
    on_ignored_entry(e);
    return;
  }
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    FSEventStreamEventFlags type =
        e.is_dir ? kFSEventStreamEventFlagItemIsDir
                 : entry_type(node, name, ItemType::Lookup);
    // Gone already, but written to before anything else befell it: of the
    // types there are, only a file is written to.
    if (type == 0 && ahead_.written_next()) {
      type = kFSEventStreamEventFlagItemIsFile;
    }
    types_.note(node->wd, name, type);
    if ((event.mask & IN_CREATE) != 0) {
      on_created(e, type, out);
    } else {
      on_moved_to(e, type, out);
    }
  } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    on_left(e, *rule, out);
  } else {
    on_changed(e, *rule, out);
  }
}

void InotifyReader::on_ignored_entry(const EntryEvent& e) {
  // Never watched, so only a watched directory moved here is to undo.
  if ((e.event.mask & IN_MOVED_TO) == 0) return;
  const auto first = settler_.moved_to(e.event.cookie);
  if (first && first->node != nullptr) forget(first->node);
}

void InotifyReader::on_created(EntryEvent& e, FSEventStreamEventFlags type,
                               RecordBatch& out) {
  // A walk that reported the entry already made this event's record.
  if (!ledger_.take_scanned(e.key)) {
    emit(e, kFSEventStreamEventFlagItemCreated | type, out);
  }
  if (!e.is_dir || tree_.child(e.node, e.name) != nullptr) return;
  // What stands at the name now may be a later directory than the one
  // made, if an event still to be handled takes the name away; that event,
  // or the one that brings the next directory here, watches it.
  if (ahead_.leaves_later(e.key)) {
    ahead_.unknown_dir(e.key);
    return;
  }
  if (e.placed) {
    walk_entry(e.node, e.name, e.path, WalkMode::Created, false, out);
  } else {
    owe_rescan(e.node);
  }
}

void InotifyReader::on_moved_to(EntryEvent& e, FSEventStreamEventFlags type,
                                RecordBatch& out) {
  const std::optional<MoveSettler::Move> first =
      settler_.moved_to(e.event.cookie);
  // The old name is gone, so only the new one could tell a link from a
  // file.
  if (first && first->record >= 0 && !e.is_dir) {
    out.set_flags(static_cast<std::size_t>(first->record),
                  kFSEventStreamEventFlagItemRenamed | type);
  }
  bool moved_here = first && first->node != nullptr;
  if (moved_here && e.ignore == IgnoreVerdict::KeepUnwatched) {
    // Everything in it is ignored at its new name: it is watched no more.
    forget(first->node);
    moved_here = false;
  }
  if (e.is_dir) on_dir_moved_to(e, first, moved_here, out);
  const std::ptrdiff_t to =
      emit(e, kFSEventStreamEventFlagItemRenamed | type, out);
  // Both halves in this batch: they carry the kernel's cookie as their
  // tracker. A half whose partner went out in an earlier batch, or never
  // comes (a move in or out), carries none.
  if (first && first->record >= 0 && to >= 0) {
    out.set_tracker(static_cast<std::size_t>(first->record), e.event.cookie);
    out.set_tracker(static_cast<std::size_t>(to), e.event.cookie);
  }
}

void InotifyReader::on_dir_moved_to(
    EntryEvent& e, const std::optional<MoveSettler::Move>& first,
    bool moved_here, RecordBatch& out) {
  const bool leaves_again = ahead_.leaves_later(e.key);
  WatchNode* there = tree_.child(e.node, e.name);
  // Exchanged, or renamed over an empty directory: the events right after
  // this one tell which (see follow_landing). Until then the one here is
  // kept, and the name has two.
  WatchNode* displaced =
      there != nullptr && moved_here && !leaves_again ? there : nullptr;
  const bool found_here =
      there != nullptr && displaced == nullptr &&
      judge_dir_there(e, there, first, moved_here, leaves_again, out);
  if (moved_here) {
    land_moved_dir(e, *first, displaced, leaves_again, out);
  } else if (!found_here && e.placed) {
    // Moved in from outside (or from a directory that was not watched):
    // watched from now on, its contents not reported as created. The
    // record comes after the walk, so that it also covers what was made
    // in it before its watches were in place. One that an event still to
    // be handled takes away again is watched where that leads; but that
    // event may take away another (the other half of an exchange moves
    // what stood here before), so the parent is rescanned too.
    if (!leaves_again) {
      walk_entry(e.node, e.name, e.path, WalkMode::Silent, true, out);
    } else {
      ahead_.unknown_dir(e.key);
      owe_rescan(e.node);
    }
  } else if (!found_here) {
    owe_rescan(e.node);
  }
}

bool InotifyReader::judge_dir_there(
    EntryEvent& e, WatchNode* there,
    const std::optional<MoveSettler::Move>& first, bool moved_here,
    bool leaves_again, RecordBatch& out) {
  if (leaves_again) {
    // An event still to be handled takes the name away. Of an exchange
    // that is the other half, which moves the one here on; after a
    // directory renamed over an empty one, the removal of the old one
    // comes first. Either way the model keeps it here until then, and a
    // directory brought here that is not known is found by a rescan.
    if (!moved_here) owe_rescan(e.node);
    return false;
  }
  const Standing where =
      first && first->from_wd >= 0
          ? stands_at(there, first->from_wd, first->from_name)
          : Standing::No;
  // Exchanged: the one here stands where the other came from, and the
  // other half of the exchange, still to be read, moves it there.
  if (where == Standing::Yes) return false;
  // A walk of the parent may have found it here already; otherwise a
  // directory renamed over an empty one replaces it. Where the name leads
  // nowhere now, the one found here has moved on or gone since, and the
  // queue tells which.
  const OpenResult opened = open_node(there);
  if (opened) {
    // If the walk's watch came after this move, the kernel says nothing to
    // it of the move, and an exchange's other half, next, moves the one
    // that stood here before, which the walk never saw (see
    // follow_landing).
    if (landing_) settle_landing(out);
    Landing found;
    found.wd = there->wd;
    found.parent_wd = e.node->wd;
    found.name = std::string(e.name);
    found.from_wd = first ? first->from_wd : -1;
    found.from_name = first ? first->from_name : std::string();
    found.cookie = e.event.cookie;
    found.found = true;
    landing_ = std::move(found);
    return true;
  }
  if (opened.kind == OpenKind::Stale) {
    forget(there);
    return false;
  }
  // The parent has moved on, so which one stands here cannot be told now:
  // it is kept, and the parent rescanned where the queue takes it, which
  // watches the other if it stands here.
  owe_rescan(e.node);
  return true;
}

void InotifyReader::land_moved_dir(EntryEvent& e,
                                   const MoveSettler::Move& first,
                                   WatchNode* displaced, bool leaves_again,
                                   RecordBatch& out) {
  if (ahead_.is_unknown_dir(e.key)) {
    ahead_.landed_over_unknown(e.key, EntryKey{first.from_wd, first.from_name});
  }
  tree_.attach(first.node, e.node, std::string(e.name));
  // A walk that followed an earlier event opened whatever stood at the old
  // name by then, so the directory the model moves may not be the one the
  // kernel did. The kernel tells the move to the watch of the directory it
  // moved, right after this event; the present is looked at only when it
  // does not (see settle_landing).
  if (!leaves_again) {
    if (landing_) settle_landing(out);
    landing_ =
        Landing{first.node->wd, displaced != nullptr ? displaced->wd : -1,
                e.node->wd,     std::string(e.name),
                first.from_wd,  first.from_name,
                e.event.cookie, false,
                false};
  }
  report_held(out);
}

void InotifyReader::on_left(EntryEvent& e, const MaskRule& rule,
                            RecordBatch& out) {
  ledger_.forget(e.key);
  limit_.forget(e.key);
  const FSEventStreamEventFlags type = e.is_dir
                                           ? kFSEventStreamEventFlagItemIsDir
                                           : types_.take(e.node->wd, e.name);
  const std::ptrdiff_t index = emit(e, rule.flags | type, out);
  WatchNode* child =
      e.is_dir && !other_leaves_ ? tree_.child(e.node, e.name) : nullptr;
  if (const std::optional<EntryKey> over = ahead_.take_landed_over(e.key)) {
    // Ours came here over a directory the model does not know. If what
    // leaves now goes to where ours came from, this is the other half of
    // an exchange, and what leaves is that one, not ours; the event that
    // brings it there watches it.
    // But a directory renamed over the unknown one and then back looks the
    // same by its pairs; the kernel then tells ours again that it moved,
    // which in an exchange it tells the other one, unwatched.
    const EntryKey* to = ahead_.dir_move_to(e.event.cookie);
    const bool ours_moves =
        child != nullptr && ahead_.self_moved(e.event.cookie) == child->wd;
    if ((e.event.mask & IN_MOVED_FROM) != 0 && to != nullptr && *to == *over &&
        !ours_moves) {
      child = nullptr;
    }
  }
  // What leaves is the one the model does not know only when the model has
  // none here; otherwise that one still stands here.
  if (e.is_dir && child == nullptr) ahead_.unknown_dir_left(e.key);
  if ((e.event.mask & IN_DELETE) != 0) {
    if (child != nullptr) forget(child);
    return;
  }
  on_moved_from(e, index, child);
}

void InotifyReader::on_moved_from(EntryEvent& e, std::ptrdiff_t record,
                                  WatchNode* child) {
  MoveSettler::Move move;
  move.record = record;
  move.read = reads_;
  if (e.is_dir) {
    move.from_wd = e.node->wd;
    move.from_name = e.name;
  }
  if (child != nullptr) {
    // The changes held below it happened inside a directory whose place
    // is not known yet; wherever this move takes it, they belong to that
    // directory, whose record, once it is placed, covers them.
    if (!e.placed) drop_held_below(child);
    tree_.detach(child);
    move.node = child;
  }
  if (const auto older = settler_.moved_from(e.event.cookie, move)) {
    if (older->node != nullptr) forget(older->node);
  }
}

void InotifyReader::on_changed(EntryEvent& e, const MaskRule& rule,
                               RecordBatch& out) {
  // A change of the entry itself: contents or metadata.
  const FSEventStreamEventFlags type =
      e.is_dir ? kFSEventStreamEventFlagItemIsDir
               : entry_type(e.node, e.name, rule.type);
  emit(e, rule.flags | type, out);
  if ((e.event.mask & IN_ATTRIB) != 0 && e.is_dir && e.placed &&
      ledger_.take_unreadable(e.key) &&
      tree_.child(e.node, e.name) == nullptr) {
    // Its mode changed: it may be readable now.
    walk_entry(e.node, e.name, e.path, WalkMode::Rescan, false, out);
  }
}

std::ptrdiff_t InotifyReader::emit(const EntryEvent& e,
                                   FSEventStreamEventFlags flags,
                                   RecordBatch& out) {
  if (e.placed) return static_cast<std::ptrdiff_t>(out.add(e.path, flags));
  held_.hold(e.node->wd, e.name, flags);
  return -1;
}

}  // namespace treewatch
