#pragma once

// Watches a set of paths recursively with ReadDirectoryChangesW and turns
// the system's change records into FSEvents records. The system follows
// the tree itself, so each path needs one directory handle, plus one on its
// parent directory, through which the path's own removal, renaming and
// re-creation are seen (and, for a file, its changes).
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/common/record_batch.h"
#include "platform/windows/dir_watch.h"

namespace treewatch {

class RdcwReader {
 public:
  // Loop thread. Hands the records of one completion to the stream; false
  // when the stream was stopped meanwhile.
  using Deliver = std::function<bool(RecordBatch&)>;

  // Paths are absolute, as to_stream_path gives them. Duplicates and paths
  // inside another one of the list (letter case aside) are dropped, so that
  // no change is reported twice.
  RdcwReader(const std::vector<std::string>& paths, Deliver deliver);
  RdcwReader(const RdcwReader&) = delete;
  RdcwReader& operator=(const RdcwReader&) = delete;
  RdcwReader(RdcwReader&&) = delete;
  RdcwReader& operator=(RdcwReader&&) = delete;
  ~RdcwReader();

  // All members: the thread of the run loop the stream is scheduled on (or
  // the thread that starts the stream, before that loop runs).

  // Opens the handles. Returns why a path cannot be watched at all, or an
  // empty text.
  std::string start(CFRunLoopRef loop);
  // Closes every handle; nothing is delivered afterwards.
  void stop() noexcept;

  // The open directory handles, for tests.
  std::size_t handle_count() const noexcept;

 private:
  struct Root {
    std::string path;       // UTF-8, as records name it
    std::wstring wide;      // long form
    std::wstring leaf_key;  // the last component, case folded
    // The last component's 8.3 short name, case folded, when it has one
    // that differs: the parent's records may name the root by it.
    std::wstring short_key;
    std::wstring parent;  // long form of the parent directory, or empty
    bool is_dir = false;
    bool present = false;  // something stands at the path
    // Directories below the root that are known to be directories (case
    // folded, relative), for the type of removed entries when the system
    // does not say it.
    std::unordered_set<std::wstring> dirs;
    // The last extended record of each entry, by file id, so that the next
    // modification can be told a write or a change of metadata.
    std::unordered_map<std::uint64_t, EntryState> states;
    std::unique_ptr<DirWatch> tree;    // the directory itself, recursively
    std::unique_ptr<DirWatch> anchor;  // its parent, not recursively
  };

  void on_tree(std::size_t root, DWORD error, std::size_t bytes,
               const std::vector<ChangeRecord>& records);
  void on_anchor(std::size_t root, DWORD error, std::size_t bytes,
                 const std::vector<ChangeRecord>& records);
  void tree_record(Root& root, const ChangeRecord& change, RecordBatch& out);
  // What stands at the root's path now: opens or closes its handles to
  // match, and records the change when record is set.
  void refresh_root(Root& root, RecordBatch& out, bool record);
  DWORD open_tree(Root& root);
  DWORD open_anchor(Root& root);
  void learn_dirs(Root& root);
  void remember(Root& root, const ChangeRecord& change);
  FSEventStreamEventFlags modification(Root& root, const ChangeRecord& change);
  void deliver(RecordBatch& out);

  std::vector<std::unique_ptr<Root>> roots_;
  Deliver deliver_;
  CFRunLoopRef loop_ = nullptr;
  bool started_ = false;
  // The type of the last old name of a rename, for its new name.
  FSEventStreamEventFlags rename_type_ = 0;
};

// The FSEvents type bit of an entry with FILE_ATTRIBUTE_* word attributes
// and, for a reparse point, its tag (0 when not known).
FSEventStreamEventFlags type_bit_of_attributes(DWORD attributes,
                                               DWORD reparse_tag) noexcept;

// The flag of a modification whose extended record says now, after the
// entry's last record before (null when there was none): a write moves the
// size or the write time, anything else changed only metadata (attributes,
// security, times set by hand). With no earlier record it is taken for a
// write, the change that must not be missed.
FSEventStreamEventFlags modification_flag(const EntryState* before,
                                          const EntryState& now) noexcept;

// The directories below top (long form), each as prefix and its path
// relative to top, case folded, into out. The walk stays on this side of
// links and junctions, as the system's own watch does.
void learn_dirs_below(const std::wstring& top, const std::wstring& prefix,
                      std::unordered_set<std::wstring>& out);

}  // namespace treewatch
