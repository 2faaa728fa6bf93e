#pragma once

// Watches a set of paths recursively with one inotify instance and turns
// the kernel's events into FSEvents records. Watching is by path: each path
// also has a watch on its deepest existing ancestor, so that the path being
// removed, replaced or made again is seen.
#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/inotify_tree.h"
#include "platform/linux/record_batch.h"
#include "platform/unique_handle.h"

namespace treewatch {

class InotifyReader {
 public:
  // Paths are absolute. Duplicates and paths inside another one of the list
  // are dropped, so that no change is reported twice.
  explicit InotifyReader(const std::vector<std::string>& paths);

  // All members: the thread of the run loop the stream is scheduled on (or
  // the thread that starts the stream, before that loop runs).

  // Opens the inotify instance. Returns 0 or the errno of inotify_init1.
  int open();
  int fd() const noexcept { return fd_.get(); }

  // Puts a watch on every directory below every path. Records that come of
  // it (a directory the kernel would not watch) go into out.
  void start(RecordBatch& out);

  // Reads the queue until it is empty, or until it has read a bounded amount
  // so that the run loop gets its turn; calls deliver once per buffer read,
  // when the buffer gave records. Returns whether the queue was drained.
  // deliver returns false when the stream was stopped meanwhile; drain then
  // returns at once without touching anything.
  bool drain(const std::function<bool(RecordBatch&)>& deliver);

  // The watches of the tree: one per directory, one per watched file path.
  std::size_t watch_count() const noexcept { return tree_.size(); }

 private:
  enum class Scan : std::uint8_t {
    Silent,   // watch what is there, report nothing of it
    Created,  // report every entry found as created
    Resync,   // like Silent, and move known directories to where they are
  };

  struct Root {
    std::string path;
    WatchNode* node = nullptr;  // null while nothing is watched at the path
    bool is_dir = false;
    dev_t dev = 0;  // the object watched at the path
    ino_t ino = 0;
    int anchor = -1;              // watch on the deepest existing ancestor
    std::size_t anchor_size = 0;  // length of that ancestor's path
  };

  struct PendingMove {
    WatchNode* node = nullptr;   // the directory moved, detached meanwhile
    std::ptrdiff_t record = -1;  // its record in the current batch
    std::uint64_t read = 0;      // the read that brought the first half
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

  void handle(const inotify_event& event, std::string_view name,
              RecordBatch& out);
  void on_anchor_event(int wd, std::uint32_t mask, std::string_view name,
                       RecordBatch& out);
  void on_root_entry(std::size_t root, std::uint32_t mask, RecordBatch& out);
  void on_entry_event(WatchNode* node, const inotify_event& event,
                      std::string_view name, RecordBatch& out);
  void on_self_event(WatchNode* node, std::uint32_t mask, RecordBatch& out);
  void on_watch_gone(WatchNode* node);
  void on_unmount(WatchNode* node, RecordBatch& out);
  void on_overflow(RecordBatch& out);
  // Moves whose second half did not come by the read after the first are
  // moves out of the tree (with every_one: all of them).
  void settle_moves(bool every_one);

  // Watches the object at the root's path, if any, scanning it by mode.
  void attach_root(std::size_t root, Scan mode, RecordBatch& out);
  void detach_root(std::size_t root);
  // Reports and watches what now stands at the root's path, if it is not
  // the object already watched there.
  void appear_root(std::size_t root, bool created, RecordBatch& out);
  // After an ancestor moved or vanished: the root's watch is kept only if
  // the path still leads to the same object.
  void verify_root(std::size_t root, RecordBatch& out);
  void set_anchor(std::size_t root);
  void drop_anchor(std::size_t root);
  // Reports a directory the kernel would not watch (when out is given) and,
  // once per stream, says on standard error which limit to raise.
  void report_limit(const std::string& path, RecordBatch* out);

  // Watches directory path (named name below parent) and what it holds.
  // With parent_fd, the directory is name in the directory open as
  // parent_fd, and path only names it in records.
  void watch_dir(WatchNode* parent, std::string_view name, std::string& path,
                 Scan mode, RecordBatch& out, int parent_fd = -1);
  // Reports (by mode) and watches what the directory open as dir_fd holds.
  void scan_dir(WatchNode* dir, int dir_fd, std::string& path, Scan mode,
                RecordBatch& out);
  int add_watch(const std::string& path, std::uint32_t mask, RecordBatch& out);
  int add_dir_watch(int dir_fd, const std::string& path, RecordBatch& out);
  void remove_watches(const std::vector<int>& wds) noexcept;
  void forget(WatchNode* node);

  std::vector<Root> roots_;
  UniqueFd fd_;
  WatchTree tree_;
  // Anchor watch descriptor to the roots that hang on it.
  std::unordered_map<int, std::vector<std::size_t>> anchors_;
  // Renames whose first half was read and whose second is not yet.
  std::unordered_map<std::uint32_t, PendingMove> moves_;
  // Entries a recent scan reported as created, so the kernel's own creation
  // event for them, queued before the scan saw them, is not reported again.
  // Two generations, so an event that arrives one read later still matches.
  std::unordered_set<EntryKey, EntryKeyHash> scanned_;
  std::unordered_set<EntryKey, EntryKeyHash> scanned_before_;
  std::uint32_t pass_ = 0;
  std::uint64_t reads_ = 0;
  bool limit_reported_ = false;
  std::vector<std::uint64_t> buffer_;  // aligned for inotify_event
  std::string path_;                   // reused for record paths
};

}  // namespace treewatch
