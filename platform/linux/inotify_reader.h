#pragma once

// Watches a set of paths recursively with a share of the process's one
// inotify instance and turns the kernel's events into FSEvents records.
// Watching is by path: each path also has a watch on its deepest existing
// ancestor, so that the path being removed, replaced or made again is seen.
//
// One data path leads from the kernel's event to the record: the reader
// applies each event to the watch tree in the order read, the tree walker
// watches what is new, the move settler pairs the halves of renames, and
// the mount monitor tells of file systems mounted or unmounted. A walk sees
// the present while the queue may still speak of the past, so a walk never
// moves or forgets a directory the queue has yet to move; what a walk or an
// open cannot settle now is left as a debt, paid after each batch.
#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/common/record_batch.h"
#include "platform/ignore_matcher.h"
#include "platform/linux/event_source.h"
#include "platform/linux/inotify_flags.h"
#include "platform/linux/inotify_hub.h"
#include "platform/linux/inotify_tree.h"
#include "platform/linux/mount_monitor.h"
#include "platform/linux/move_settler.h"
#include "platform/linux/tree_walker.h"
#include "platform/unique_handle.h"

namespace treewatch {

class InotifyReader final : private WalkVisitor {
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
  int retry_delay() const noexcept { return retry_ms_; }

  // The watches of the tree: one per directory, one per watched file path.
  std::size_t watch_count() const noexcept { return tree_.size(); }
  // For tests: the model of the watched directories.
  const WatchTree& watch_tree() const noexcept { return tree_; }

  // Whether the watch limit began to refuse watches since the last call:
  // once in each episode, which ends when everything it left out is
  // watched.
  bool take_limit_news() noexcept;
  bool has_limit_news() const noexcept { return limit_news_; }

 private:
  struct Root {
    std::string path;
    WatchNode* node = nullptr;  // null while nothing is watched at the path
    bool is_dir = false;
    dev_t dev = 0;  // the object watched at the path
    ino_t ino = 0;
    int anchor = -1;              // watch on the deepest existing ancestor
    std::size_t anchor_size = 0;  // length of that ancestor's path
    // Another root that watches the same object (a hard link), or -1.
    int alias_of = -1;
    // The watch limit refused the path's own watch, or its ancestor's.
    bool over_limit = false;
    bool anchor_over_limit = false;
  };

  struct EntryKey {
    int wd;
    std::string name;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryKeyHash {
    std::size_t operator()(const EntryKey& k) const noexcept {
      return std::hash<std::string>()(k.name) ^
             (std::hash<int>()(k.wd) * 0x9E3779B97F4A7C15ULL);
    }
  };
  using EntrySet = std::unordered_set<EntryKey, EntryKeyHash>;

  // The walker's visitor.
  void entry(WatchNode* dir, std::string_view name,
             FSEventStreamEventFlags type, const std::string& path,
             WalkMode mode) override;
  WatchNode* enter(WatchNode* dir, std::string_view name, int fd,
                   const std::string& path, WalkMode& mode) override;
  void unopened(WatchNode* dir, std::string_view name, const std::string& path,
                int error) override;
  void lost(WatchNode* dir) override;
  // An entry a walk reports as created, and the records of all so far.
  void found(const WatchNode* dir, std::string_view name,
             FSEventStreamEventFlags type);
  void report_found(RecordBatch& out);

  void handle(const inotify_event& event, std::string_view name,
              RecordBatch& out);
  // After a known directory was moved onto a name: what the next events
  // tell of it (see landing_), or, when they tell nothing, what the present
  // does.
  void follow_landing(const inotify_event& event, std::string_view name,
                      RecordBatch& out);
  void settle_landing(RecordBatch& out);
  void on_anchor_event(int wd, std::uint32_t mask, std::string_view name,
                       RecordBatch& out);
  void on_root_entry(std::size_t root, std::uint32_t mask, RecordBatch& out);
  void on_entry_event(WatchNode* node, const inotify_event& event,
                      std::string_view name, RecordBatch& out);
  void on_self_event(WatchNode* node, std::uint32_t mask, RecordBatch& out);
  // The record of entry name of node, whose path is in path_ when placed;
  // below a directory whose move is not settled it is held back. Returns
  // its index in out, or -1.
  std::ptrdiff_t emit(const WatchNode* node, bool placed, std::string_view name,
                      FSEventStreamEventFlags flags, RecordBatch& out);
  void report_held(RecordBatch& out);
  // The share's next block of events, cut to read_bytes_.
  InotifyShare::Events next_events() noexcept;
  void drop_held_below(const WatchNode* top);
  void on_watch_gone(WatchNode* node, RecordBatch& out);
  void on_unmount(WatchNode* node, RecordBatch& out);
  void on_overflow(RecordBatch& out);
  void on_mount_point(const std::string& point, FSEventStreamEventFlags flag,
                      RecordBatch& out);

  // Moves whose second half did not come by the read after the first are
  // moves out of the tree (with every_one: all of them), unless a walk saw
  // the directory inside the tree meanwhile.
  void settle_moves(bool every_one, RecordBatch& out);
  // Puts node back where a walk saw it, if it is still there.
  enum class Reattached { Yes, NotThere, Unsure };
  Reattached reattach(WatchNode* node, const MoveSettler::Sighting& seen,
                      RecordBatch& out);
  // Rescans every directory left as a debt that can be opened now.
  void pay_debts(RecordBatch& out);
  void owe_rescan(const WatchNode* node);

  // Watches the object at the root's path, if any, walking it by mode.
  // Returns 0, or the errno of a root that exists but cannot be read.
  int attach_root(std::size_t root, WalkMode mode, RecordBatch& out);
  void detach_root(std::size_t root, RecordBatch& out);
  // Reports and watches what now stands at the root's path, if it is not
  // the object already watched there.
  void appear_root(std::size_t root, bool created, RecordBatch& out);
  // After an ancestor moved or vanished: the root's watch is kept only if
  // the path still leads to the same object.
  void verify_root(std::size_t root, RecordBatch& out);
  void set_anchor(std::size_t root);
  void drop_anchor(std::size_t root);
  // Counts a watch the kernel refused for its limit, begins an episode of
  // the limit if none is on, and once per stream says on standard error
  // which limit to raise. errno is kept.
  void report_limit(const std::string& path);
  bool limit_owed() const noexcept;
  // Tries again to watch what the limit left out.
  void retry_over_limit(RecordBatch& out);
  void report_unreadable(const std::string& path, int error);
  // The ignore verdict on an entry below a root, named by its full path.
  IgnoreVerdict ignore_verdict(std::string_view path, bool is_dir) const;

  // Watches the entry name of parent (named path in records) and walks it.
  // arriving: the entry is what a move-in event speaks of, so a known
  // directory found there belongs there now.
  // Returns 0 once the entry is opened, the errno of opening it, or -1 when
  // its parent cannot be opened yet.
  int walk_entry(WatchNode* parent, std::string_view name, std::string& path,
                 WalkMode mode, bool arriving, RecordBatch& out);
  void walk(WatchNode* node, UniqueFd fd, std::string& path, WalkMode mode,
            RecordBatch& out);
  // Opens the directory of node by its place in the tree, relative to its
  // root and without following links; fails (errno set) unless it is the
  // directory the node watches.
  UniqueFd open_node(const WatchNode* node);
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

  int add_watch(const std::string& path, std::uint32_t mask);
  int add_dir_watch(int dir_fd, const std::string& path);
  void remove_watches(const std::vector<int>& wds) noexcept;
  void forget(WatchNode* node);
  // The type of entry name of the directory watched as wd, as last told;
  // take_type forgets it, as the entry leaves.
  void note_type(int wd, std::string_view name, FSEventStreamEventFlags type);
  FSEventStreamEventFlags take_type(int wd, std::string_view name);
  void forget_fresh();
  void forget_entry(const EntryKey& key);

  std::vector<Root> roots_;
  std::shared_ptr<const IgnoreMatcher> ignore_;
  std::unique_ptr<EventSource> inotify_;
  WatchTree tree_;
  TreeWalker walker_{*this};
  MoveSettler settler_;
  MountMonitor mounts_;
  // Anchor watch descriptor to the roots that hang on it.
  std::unordered_map<int, std::vector<std::size_t>> anchors_;
  // Entries a walk reported as created, so the kernel's own creation event
  // for them, queued before the walk saw them, is not reported again. An
  // entry goes with its removal, and all go once the queue has been read to
  // its end, when every such event has been read.
  EntrySet scanned_;
  // The entries walks found, reported as created once the queue has been
  // read to its end; one removed meanwhile is dropped (its directory's
  // watch is -1).
  struct Found {
    int wd;
    std::string name;
    FSEventStreamEventFlags type;
  };
  std::vector<Found> found_;
  // Records of changes below a directory whose move is not settled yet.
  struct Held {
    int wd;
    std::string name;
    FSEventStreamEventFlags flags;
  };
  std::vector<Held> held_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> found_at_;
  // Entries that could not be opened, reported once: unreadable ones wait
  // for a change of their mode; the others are retried as debts.
  EntrySet unreadable_;
  // The entries that events of the buffer being handled, still to come,
  // take away, with the number of those events.
  std::unordered_map<EntryKey, int, EntryKeyHash> leaving_;
  // The events of the buffer, by their place in it, that bring a file or a
  // link to a name whose next event is a write; and, while the buffer is
  // looked through, the last such arrival of each name.
  std::unordered_set<std::size_t> written_;
  // Of the buffer: names where a directory came that the model does not
  // know (its walk waits for a later event); names that a known directory
  // was moved to while one of those stood there, with where it came from;
  // and where each directory's move goes, by cookie.
  EntrySet unknown_dirs_;
  std::unordered_map<EntryKey, EntryKey, EntryKeyHash> landed_over_unknown_;
  std::unordered_map<std::uint32_t, EntryKey> dir_moves_to_;
  // Of the buffer: the directory's own watch that told of its move right
  // after the pair, by cookie.
  std::unordered_map<std::uint32_t, int> self_moved_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> arrived_;
  // The last known directory moved onto a name, until the events after its
  // move settle it, across reads: the kernel sends the moved directory's
  // own IN_MOVE_SELF right after the pair, and, when it was renamed over a
  // directory, that one's IN_ATTRIB before; an exchange sends its other
  // pair next. By watch descriptor, with the one that was at the name
  // (displaced_wd, or -1) and where the moved one came from.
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
  std::optional<Landing> landing_;
  // The event being handled is an exchange's other half that takes away
  // a directory the model never knew at its name.
  bool other_leaves_ = false;
  std::size_t event_index_ = 0;  // the place of the event being handled
  EntrySet unopened_;
  // Directories the watch limit left out, retried with the other debts
  // until they are watched.
  EntrySet over_limit_;
  std::uint64_t refusals_ = 0;  // watches the limit refused so far
  bool limit_episode_ = false;  // something is left out for the limit
  bool limit_news_ = false;     // an episode began, not yet told
  // Directories to rescan, by watch descriptor.
  std::unordered_set<int> rescan_;
  // Directories whose sighted place could not be checked yet, with the
  // number of tries so far.
  std::unordered_map<const WatchNode*, int> unsettled_;
  int retry_ms_ = -1;
  int backoff_ms_ = 0;
  // The entries of each directory that are not plain files, with their type
  // bit: links, and entries whose type could not be read (no bit), so that
  // the removal of one says what its creation said. Few directories have
  // any.
  std::unordered_map<
      int, std::vector<std::pair<std::string, FSEventStreamEventFlags>>>
      kinds_;
  // Directories opened to read the types of their entries while a buffer
  // is handled; closed after it, as an open directory holds back the
  // kernel's report of its removal.
  struct DirFd {
    int wd;
    UniqueFd fd;
  };
  std::vector<DirFd> dir_fds_;
  // Directories watched since the queue was last read to its end, outside
  // the start: their files are noted too, so that a removal of an entry
  // seen by neither the walk nor an event is not called a file's.
  std::unordered_set<int> fresh_;
  bool starting_ = false;
  RecordBatch* out_ = nullptr;  // the batch of the walk in progress
  bool arriving_ = false;
  std::uint32_t pass_ = 0;
  std::uint64_t reads_ = 0;
  std::size_t read_bytes_ = 0;
  // What is left of the share's block when read_bytes_ cut it.
  InotifyShare::Events rest_;
  bool limit_reported_ = false;
  std::string path_;  // reused for record paths
};

}  // namespace treewatch
