#pragma once

// Watches a set of paths recursively with a share of the process's one
// inotify instance and turns the kernel's events into FSEvents records.
//
// One data path leads from the kernel's event to the record: the event
// supply (the shared instance) gives buffers of events; the reader applies
// each event to the watch tree in the order read, as an event of an entry
// (inotify_reader_entries.cc) or of a root and its anchor
// (inotify_reader_roots.cc); walks watch what is new
// (inotify_reader_walks.cc); the move settler pairs the halves of renames
// (inotify_reader_moves.cc); the records go into the batch the stream
// delivers. A walk sees the present while the queue may still speak of the
// past, so a walk never moves or forgets a directory the queue has yet to
// move; what a walk or an open cannot settle now is left as a debt, paid
// after each batch.
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/common/record_batch.h"
#include "platform/ignore_matcher.h"
#include "platform/linux/buffer_lookahead.h"
#include "platform/linux/dir_opener.h"
#include "platform/linux/entry_key.h"
#include "platform/linux/entry_types.h"
#include "platform/linux/event_source.h"
#include "platform/linux/held_records.h"
#include "platform/linux/inotify_flags.h"
#include "platform/linux/inotify_hub.h"
#include "platform/linux/inotify_tree.h"
#include "platform/linux/mount_monitor.h"
#include "platform/linux/move_settler.h"
#include "platform/linux/rescan_queue.h"
#include "platform/linux/root_anchors.h"
#include "platform/linux/tree_walker.h"
#include "platform/linux/walk_ledger.h"
#include "platform/linux/watch_limit.h"
#include "platform/unique_handle.h"

namespace treewatch {

class InotifyReader final {
 public:
  // Paths are absolute. Duplicates and paths inside another one of the list
  // are dropped, so that no change is reported twice.
  explicit InotifyReader(const std::vector<std::string>& paths);
  InotifyReader(const InotifyReader&) = delete;
  InotifyReader& operator=(const InotifyReader&) = delete;
  InotifyReader(InotifyReader&&) = delete;
  InotifyReader& operator=(InotifyReader&&) = delete;
  ~InotifyReader() = default;

  // All members: the thread of the run loop the stream is scheduled on (or
  // the thread that starts the stream, before that loop runs).

  // Joins the process's inotify instance and opens the mount table.
  // Returns 0 or the errno of inotify_init1.
  int open();
  // As open(), over the given source of events in place of the shared
  // instance: a test's scripted one.
  void open(std::unique_ptr<EventSource> source);
  // The shared instance's descriptor, to wait on (readable also when only
  // other streams have events); wake is called when another stream has
  // read events of this one. See InotifyShare.
  int fd() const noexcept { return inotify_ ? inotify_->fd() : -1; }
  void set_wake(std::function<void()> wake) {
    if (inotify_) inotify_->set_wake(std::move(wake));
  }
  // Before start: what no walk and no event may reach, by the path below
  // the root that it is in. An ignored directory gets no watch.
  void set_ignore(std::shared_ptr<const IgnoreMatcher> matcher) {
    ignore_ = std::move(matcher);
  }
  // Before start, for tests: each block of events handled holds at most
  // this many bytes of the queue (whole events, and at least one), so that
  // events the kernel queued together are handled apart, as under load.
  // 0: blocks as the share gives them.
  void set_read_bytes(std::size_t bytes) noexcept { read_bytes_ = bytes; }
  // The mount table's descriptor, or -1 when mounts cannot be followed.
  // It is the process's, shared by every stream: whichever sees its
  // condition calls mount_table_changed(), and wake is called for each.
  int mount_fd() const noexcept { return mounts_.fd(); }
  void set_mount_wake(std::function<void()> wake) {
    mounts_.set_wake(std::move(wake));
  }

  // Puts a watch on every directory below every path. Records that come of
  // it (a directory the kernel would not watch) go into out. Returns why a
  // path cannot be watched at all (it cannot be read), or an empty text.
  std::string start(RecordBatch& out);

  // Reads the queue until it is empty, or until it has read a bounded amount
  // so that the run loop gets its turn; calls deliver once per buffer read,
  // when the buffer gave records. Returns whether the queue was drained.
  // deliver returns false when the stream was stopped meanwhile; drain then
  // returns at once without touching anything.
  bool drain(const std::function<bool(RecordBatch&)>& deliver);

  // The mount table changed: reports and walks what was mounted or
  // uncovered inside the tree.
  void mounts_changed(RecordBatch& out);

  // Milliseconds after which drain should run again although no event came
  // (a directory could not be opened yet), or -1.
  int retry_delay() const noexcept { return rescans_.retry_delay(); }

  // The watches of the tree: one per directory, one per watched file path.
  std::size_t watch_count() const noexcept { return tree_.size(); }
  // For tests: the model of the watched directories.
  const WatchTree& watch_tree() const noexcept { return tree_; }

  // Whether the watch limit began to refuse watches since the last call:
  // once in each episode, which ends when everything it left out is
  // watched.
  bool take_limit_news() noexcept { return limit_.take_news(); }
  bool has_limit_news() const noexcept { return limit_.has_news(); }

 private:
  class Walk;
  // A watch put in place, or the system's reason it was not.
  struct Watched {
    int wd = -1;
    int error = 0;
    bool refused_for_limit() const noexcept {
      return wd < 0 && error == ENOSPC;
    }
  };
  // One event of an entry of a watched directory, with what every step of
  // applying it asks: where the entry is and what the rules say of it.
  struct EntryEvent {
    WatchNode* node;  // the directory whose entry it is
    const inotify_event& event;
    std::string_view name;
    EntryKey key;
    // Below a directory moved away whose fate is not yet known, the tree
    // is kept up to date but nothing is reported: the place is unknown.
    bool placed;
    bool is_dir;
    IgnoreVerdict ignore;
    std::string path;  // the entry's, when placed
  };

  // The last known directory moved onto a name, until the events after
  // its move settle it, across reads: the kernel sends the moved
  // directory's own IN_MOVE_SELF right after the pair, and, when it was
  // renamed over a directory, that one's IN_ATTRIB before; an exchange
  // sends its other pair next. By watch descriptor, with the one that was
  // at the name (displaced_wd, or -1) and where the moved one came from.
  struct Landing {
    int wd = -1;
    int displaced_wd = -1;
    int parent_wd = -1;
    std::string name;
    int from_wd = -1;
    std::string from_name;
    std::uint32_t cookie = 0;
    bool confirmed = false;  // its own watch told of the move
    // Not known to have moved: a walk found it at the name before the
    // event that brought it there was read.
    bool found = false;
  };

  // ---- the event supply: every call on the source of events.
  // The source's next block of events, cut to read_bytes_.
  EventSource::Events next_events() noexcept;
  void fill_queue() noexcept { inotify_->fill(); }
  Watched kernel_watch(const char* path, std::uint32_t mask) noexcept;
  void kernel_unwatch(int wd) noexcept { inotify_->rm_watch(wd); }

  // ---- reading (inotify_reader.cc)
  // Applies one buffer of events into batch.
  void apply_buffer(const EventSource::Events& events, int& applied,
                    RecordBatch& batch);
  // After a buffer: what the next read may no longer pair or settle.
  void after_buffer(RecordBatch& batch);
  // After a read found the queue empty.
  void after_queue(RecordBatch& batch);
  void handle(const inotify_event& event, std::string_view name,
              RecordBatch& out);
  void on_watch_gone(WatchNode* node, RecordBatch& out);
  void on_unmount(WatchNode* node, RecordBatch& out);
  void on_overflow(RecordBatch& out);
  void resync_root(std::size_t root, std::uint32_t pass, RecordBatch& out);
  void on_mount_point(const std::string& point, FSEventStreamEventFlags flag,
                      RecordBatch& out);
  void on_mount_point_below(std::size_t root, const std::string& point,
                            FSEventStreamEventFlags flag, RecordBatch& out);
  // Rescans every directory left as a debt that can be opened now, and
  // schedules the next round.
  void pay_debts(RecordBatch& out);
  void owe_rescan(const WatchNode* node) { rescans_.owe(node->wd); }

  // ---- watches and opens (inotify_reader.cc)
  // Watches that the limit refuses are counted and reported.
  Watched add_watch(const std::string& path, std::uint32_t mask);
  Watched add_dir_watch(int dir_fd, const std::string& path);
  void remove_watches(const std::vector<int>& wds) noexcept;
  void forget(WatchNode* node);
  void forget_watches(const std::vector<int>& wds);
  // The directory of node by its place in the tree, relative to its root
  // and without following links; Stale unless it is the directory the node
  // watches.
  OpenResult open_node(const WatchNode* node);
  // Whether the directory open as fd is the one node watches. A directory
  // not watched before is left unwatched.
  bool is_node_dir(int fd, const WatchNode* node);
  // Whether the directory node watches stands at entry name of the
  // directory watched as parent_wd, if that directory can be opened.
  enum class Standing { Yes, No, Unsure };
  Standing stands_at(const WatchNode* node, int parent_wd,
                     const std::string& name);
  // A descriptor of the directory of node, kept until the buffer being
  // handled is done, or -1 when it cannot be opened now.
  int dir_fd(const WatchNode* node);
  // The type bit of entry name of node under rule type, read in the
  // directory itself; no bit when it cannot be told.
  FSEventStreamEventFlags entry_type(const WatchNode* node,
                                     std::string_view name, ItemType type);
  // The ignore verdict on an entry below a root, named by its full path.
  IgnoreVerdict ignore_verdict(std::string_view path, bool is_dir) const;
  bool ignored(std::string_view path, bool is_dir) const {
    return ignore_verdict(path, is_dir) == IgnoreVerdict::Ignore;
  }

  // ---- entries (inotify_reader_entries.cc)
  void on_entry_event(WatchNode* node, const inotify_event& event,
                      std::string_view name, RecordBatch& out);
  void on_ignored_entry(const EntryEvent& e);
  void on_created(EntryEvent& e, FSEventStreamEventFlags type,
                  RecordBatch& out);
  void on_moved_to(EntryEvent& e, FSEventStreamEventFlags type,
                   RecordBatch& out);
  // A directory moved to the name; first is the move's first half, if it
  // was read, and moved_here whether its directory comes along.
  // A directory moved to the name; first is the move's first half, if it
  // was read, and moved_here whether its directory comes along.
  void on_dir_moved_to(EntryEvent& e,
                       const std::optional<MoveSettler::Move>& first,
                       bool moved_here, RecordBatch& out);
  // What to make of the directory the model has at the name a directory
  // moved to (leaves_again: an event still to come takes the name away).
  // Returns whether it is, or may be, the one that stands there now.
  bool judge_dir_there(EntryEvent& e, WatchNode* there,
                       const std::optional<MoveSettler::Move>& first,
                       bool moved_here, bool leaves_again, RecordBatch& out);
  // The directory of the move's first half lands at the name.
  // The directory of the move's first half lands at the name, where
  // displaced (or null) stood.
  void land_moved_dir(EntryEvent& e, const MoveSettler::Move& first,
                      WatchNode* displaced, bool leaves_again,
                      RecordBatch& out);
  void on_left(EntryEvent& e, const MaskRule& rule, RecordBatch& out);
  // The first half of a move of the entry, which held child if a directory.
  void on_moved_from(EntryEvent& e, std::ptrdiff_t record, WatchNode* child);
  void on_changed(EntryEvent& e, const MaskRule& rule, RecordBatch& out);
  // The record of the entry; below a directory whose move is not settled it
  // is held back. Returns its index in out, or -1.
  std::ptrdiff_t emit(const EntryEvent& e, FSEventStreamEventFlags flags,
                      RecordBatch& out);

  // ---- roots and anchors (inotify_reader_roots.cc)
  // Watches the object at the root's path, if any, walking it by mode.
  // Returns 0, or the errno of a root that exists but cannot be read.
  int attach_root(std::size_t root, WalkMode mode, RecordBatch& out);
  // The root's path is watched as wd, a directory open as fd when it is
  // one: into the tree, walked by mode.
  void place_root(std::size_t root, int wd, UniqueFd fd, WalkMode mode,
                  RecordBatch& out);
  void detach_root(std::size_t root, RecordBatch& out);
  // The roots that shared root's watch need one of their own now.
  void reattach_aliases(std::size_t root, RecordBatch& out);
  // Reports and watches what now stands at the root's path, if it is not
  // the object already watched there.
  void appear_root(std::size_t root, bool created, RecordBatch& out);
  // After an ancestor moved or vanished: the root's watch is kept only if
  // the path still leads to the same object.
  void verify_root(std::size_t root, RecordBatch& out);
  void set_anchor(std::size_t root);
  void drop_anchor(std::size_t root);
  void on_anchor_event(int wd, std::uint32_t mask, std::string_view name,
                       RecordBatch& out);
  void on_root_entry(std::size_t root, std::uint32_t mask, RecordBatch& out);
  void on_self_event(WatchNode* node, std::uint32_t mask, RecordBatch& out);
  bool limit_owed() const noexcept;
  // Tries again to watch what the limit left out.
  void retry_over_limit(RecordBatch& out);
  void retry_left_out_roots(std::uint64_t refused, RecordBatch& out);

  // ---- walks (inotify_reader_walks.cc)
  // Watches the entry name of parent (named path in records) and walks it.
  // arriving: the entry is what a move-in event speaks of, so a known
  // directory found there belongs there now.
  enum class EntryWalk {
    Opened,             // walked, or found to need no walk
    ParentUnreachable,  // the parent cannot be opened now
    OutOfDescriptors,   // the parent or the entry, for lack of descriptors
    Unopened,           // the entry cannot be opened (it has its report)
  };
  EntryWalk walk_entry(WatchNode* parent, std::string_view name,
                       std::string& path, WalkMode mode, bool arriving,
                       RecordBatch& out);
  void walk(WatchNode* node, UniqueFd fd, std::string& path, WalkMode mode,
            RecordBatch& out);
  // Reports what walks found as created, named where their directories
  // are once the queue has been read.
  void report_found(RecordBatch& out);

  // ---- moves (inotify_reader_moves.cc)
  // Moves whose second half did not come by the read after the first are
  // moves out of the tree (with every_one: all of them), unless a walk saw
  // the directory inside the tree meanwhile.
  void settle_moves(bool every_one, RecordBatch& out);
  // Settles one move by the sighting it has; returns whether that was
  // final (placed, or put back to wait for another read).
  bool settle_sighted(MoveSettler::Settled& settled, bool every_one,
                      RecordBatch& out);
  // Puts node back where a walk saw it, if it is still there.
  enum class Reattached { Yes, NotThere, Unsure };
  Reattached reattach(WatchNode* node, const MoveSettler::Sighting& seen,
                      RecordBatch& out);
  // After a known directory was moved onto a name: what the next events
  // tell of it (see Landing), or, when they tell nothing, what the present
  // does.
  void follow_landing(const inotify_event& event, std::string_view name,
                      RecordBatch& out);
  void settle_landing(RecordBatch& out);
  void report_held(RecordBatch& out);
  void drop_held_below(const WatchNode* top) { held_.drop_below(tree_, top); }

  RootAnchors roots_;
  std::shared_ptr<const IgnoreMatcher> ignore_;
  std::unique_ptr<EventSource> inotify_;
  WatchTree tree_;
  MoveSettler settler_;
  HeldRecords held_;
  MountMonitor mounts_;
  WalkLedger ledger_;
  EntryTypes types_;
  WatchLimit limit_;
  RescanQueue rescans_;
  BufferLookahead ahead_;
  OpenDirs dir_fds_;
  // Directories whose sighted place could not be checked yet, with the
  // number of tries so far.
  std::unordered_map<const WatchNode*, int> unsettled_;
  std::optional<Landing> landing_;
  // The event being handled is an exchange's other half that takes away
  // a directory the model never knew at its name.
  bool other_leaves_ = false;
  bool starting_ = false;
  // Walks so far; a node stamped with the current one was reached by it.
  std::uint32_t pass_ = 0;
  std::uint64_t reads_ = 0;
  std::size_t read_bytes_ = 0;
  // What is left of the source's block when read_bytes_ cut it.
  EventSource::Events rest_;
};

}  // namespace treewatch
