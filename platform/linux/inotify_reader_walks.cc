// The reader's walks: a walk's context (the batch its records go into, and
// whether it follows a move-in event) is the visitor itself, made for the
// one walk.
#include <cerrno>

#include "platform/linux/diagnostics.h"
#include "platform/linux/inotify_reader.h"

namespace treewatch {

class InotifyReader::Walk final : public WalkVisitor {
 public:
  // arriving: the first entry entered is what a move-in event speaks of.
  Walk(InotifyReader& reader, RecordBatch& out, bool arriving)
      : reader_(reader), out_(out), arriving_(arriving) {}

  void entry(WatchNode* dir, std::string_view name,
             FSEventStreamEventFlags type, const std::string& path,
             WalkMode mode) override;
  WatchNode* enter(WatchNode* dir, std::string_view name, int fd,
                   const std::string& path, WalkMode& mode) override;
  void unopened(WatchNode* dir, std::string_view name, const std::string& path,
                int error) override;
  void lost(WatchNode* dir) override { reader_.owe_rescan(dir); }

 private:
  // A directory the tree has no node for yet, now watched as wd.
  WatchNode* enter_new(WatchNode* dir, std::string_view name, int wd,
                       const std::string& path, WalkMode& mode);
  // One it has, met at (dir, name).
  WatchNode* enter_known(WatchNode* dir, std::string_view name, WatchNode* node,
                         bool arriving, WalkMode& mode);

  InotifyReader& reader_;
  RecordBatch& out_;
  bool arriving_;
};

void InotifyReader::Walk::entry(WatchNode* dir, std::string_view name,
                                FSEventStreamEventFlags type,
                                const std::string& path, WalkMode mode) {
  if (reader_.ignored(path, type == kFSEventStreamEventFlagItemIsDir)) return;
  reader_.types_.note(dir->wd, name, type);
  if (mode == WalkMode::Created) reader_.ledger_.found(dir->wd, name, type);
}

WatchNode* InotifyReader::Walk::enter(WatchNode* dir, std::string_view name,
                                      int fd, const std::string& path,
                                      WalkMode& mode) {
  const bool arriving = std::exchange(arriving_, false);
  if (reader_.ignore_verdict(path, true) != IgnoreVerdict::Keep) {
    return nullptr;
  }
  const Watched watched = reader_.add_dir_watch(fd, path);
  if (watched.wd < 0) {
    // Reported once, when first left out, and watched once the limit
    // lets it.
    if (watched.refused_for_limit() &&
        reader_.limit_.leave_out(EntryKey{dir->wd, std::string(name)})) {
      out_.add(path, kFSEventStreamEventFlagMustScanSubDirs);
    }
    return nullptr;
  }
  if (WatchNode* node = reader_.tree_.find(watched.wd)) {
    return enter_known(dir, name, node, arriving, mode);
  }
  return enter_new(dir, name, watched.wd, path, mode);
}

WatchNode* InotifyReader::Walk::enter_new(WatchNode* dir, std::string_view name,
                                          int wd, const std::string& path,
                                          WalkMode& mode) {
  const EntryKey key{dir->wd, std::string(name)};
  reader_.ledger_.watched(key);
  WatchNode* node = reader_.tree_.add_child(dir, wd, std::string(name));
  if (!reader_.starting_) reader_.types_.fresh(wd);
  node->seen = reader_.pass_;
  if (reader_.limit_.forget(key)) {
    // It was there all along, left out for the limit: what it holds is
    // not new, but its changes meanwhile were not seen.
    out_.add(path, kFSEventStreamEventFlagMustScanSubDirs);
    mode = WalkMode::Silent;
  } else if (mode == WalkMode::Rescan) {
    // What a rescan finds was not there, or not watched, before.
    reader_.ledger_.found(dir->wd, name, kFSEventStreamEventFlagItemIsDir);
    mode = WalkMode::Created;
  } else if (mode == WalkMode::Reattach) {
    mode = WalkMode::Silent;
  }
  return node;
}

WatchNode* InotifyReader::Walk::enter_known(WatchNode* dir,
                                            std::string_view name,
                                            WatchNode* node, bool arriving,
                                            WalkMode& mode) {
  // Another path's root: watched already, and walking it again could loop.
  if (node->root >= 0) return nullptr;
  MoveSettler& settler = reader_.settler_;
  const bool here = node->parent == dir && node->name == name;
  if (node->seen == reader_.pass_) {
    // Reached twice in one walk: a bind mount of an ancestor, or a
    // directory moved while the walk went on, whose move out of its old
    // place may come without a pair if it landed here before this watch
    // went in.
    if (!here) settler.sighted(node, dir->wd, std::string(name));
    return nullptr;
  }
  if (here) {
    if (mode != WalkMode::Reattach && mode != WalkMode::Resync) return nullptr;
    node->seen = reader_.pass_;
    return node;
  }
  if ((arriving && settler.pending_below(node)) || mode == WalkMode::Resync) {
    // It belongs here now: the event being handled brought it back from
    // outside, or events were lost. One the model has in the tree is not
    // what the event brought, but a later arrival that the queue still
    // has to move here.
    reader_.tree_.attach(node, dir, std::string(name));
    settler.cancel(node);
    reader_.drop_held_below(node);
    node->seen = reader_.pass_;
    if (mode != WalkMode::Resync) mode = WalkMode::Reattach;
    return node;
  }
  // The queue may still hold the move that brings it here, and changes in
  // it from before: it stays where the model has it until the queue has
  // been read. If no move brings it here by then, the sighting does.
  // Either way it was not made here: the listing's note of it goes.
  reader_.ledger_.forget(EntryKey{dir->wd, std::string(name)});
  settler.sighted(node, dir->wd, std::string(name));
  return nullptr;
}

void InotifyReader::Walk::unopened(WatchNode* dir, std::string_view name,
                                   const std::string& path, int error) {
  const OpenKind kind = open_kind_of(error);
  // Gone, or no longer a directory: its event is in the queue.
  if (kind == OpenKind::Gone) return;
  if (reader_.ignore_verdict(path, true) != IgnoreVerdict::Keep) return;
  const EntryKey key{dir->wd, std::string(name)};
  if (kind == OpenKind::OutOfDescriptors) {
    reader_.owe_rescan(dir);
    if (!reader_.ledger_.unopened(key)) return;
    out_.add(path, kFSEventStreamEventFlagMustScanSubDirs);
    say_out_of_descriptors(path, error);
    return;
  }
  if (!reader_.ledger_.unreadable(key)) return;
  out_.add(path, kFSEventStreamEventFlagMustScanSubDirs);
  say_unreadable(path, error);
}

void InotifyReader::walk(WatchNode* node, UniqueFd fd, std::string& path,
                         WalkMode mode, RecordBatch& out) {
  Walk visit(*this, out, false);
  TreeWalker(visit).walk(node, std::move(fd), path, mode);
}

InotifyReader::EntryWalk InotifyReader::walk_entry(WatchNode* parent,
                                                   std::string_view name,
                                                   std::string& path,
                                                   WalkMode mode, bool arriving,
                                                   RecordBatch& out) {
  Walk visit(*this, out, arriving);
  OpenResult dir = open_node(parent);
  if (!dir) {
    if (dir.kind == OpenKind::OutOfDescriptors) {
      visit.unopened(parent, name, path, dir.error);
      return EntryWalk::OutOfDescriptors;
    }
    // The parent's place in the tree is out of date: a rename of it or of
    // an ancestor is still in the queue. Once it has been read, the parent
    // is rescanned where it then is.
    owe_rescan(parent);
    return EntryWalk::ParentUnreachable;
  }
  OpenResult entry = open_dir_at(dir.fd.get(), std::string(name).c_str());
  dir.fd.reset();
  if (!entry) {
    visit.unopened(parent, name, path, entry.error);
    return entry.kind == OpenKind::OutOfDescriptors
               ? EntryWalk::OutOfDescriptors
               : EntryWalk::Unopened;
  }
  ++pass_;
  if (WatchNode* child =
          visit.enter(parent, name, entry.fd.get(), path, mode)) {
    TreeWalker(visit).walk(child, std::move(entry.fd), path, mode);
  }
  return EntryWalk::Opened;
}

void InotifyReader::report_found(RecordBatch& out) {
  // Named by where their directories are once the queue has been read: a
  // walk may have read a directory under a name that a rename still in the
  // queue had already changed.
  std::string path;
  for (const WalkLedger::Found& f : ledger_.take_found()) {
    WatchNode* dir = f.wd >= 0 ? tree_.find(f.wd) : nullptr;
    if (dir == nullptr || !tree_.path_of(dir, path)) continue;
    append_component(path, f.name);
    out.add(path, kFSEventStreamEventFlagItemCreated | f.type);
  }
}

}  // namespace treewatch
