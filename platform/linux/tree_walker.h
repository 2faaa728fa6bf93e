#pragma once

// Walks a directory tree without recursion and with a bounded number of open
// descriptors, whatever its depth. Every directory is opened relative to its
// parent's descriptor, never by a full path, so a path longer than PATH_MAX
// is walked like any other; full paths are built only to name entries. The
// walker knows nothing of inotify: what to watch, what to report and where a
// directory belongs is the visitor's decision.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/core_services.h"
#include "platform/linux/inotify_tree.h"
#include "platform/unique_handle.h"

namespace treewatch {

// How a walk treats what it finds; a visitor may change it for a subtree.
enum class WalkMode : std::uint8_t {
  Silent,    // watch what is new, report nothing of it
  Created,   // watch what is new and report every entry as created
  Reattach,  // like Silent, and also go down through directories already
             // watched where they are, to find what is new below them
  Resync,    // like Reattach, and move known directories to where they are
  Rescan,    // a directory already watched: report nothing of its own
             // entries, and watch and report as created, with all they
             // hold, the subdirectories not watched yet
};

class WalkVisitor {
 public:
  WalkVisitor() = default;
  WalkVisitor(const WalkVisitor&) = delete;
  WalkVisitor& operator=(const WalkVisitor&) = delete;
  WalkVisitor(WalkVisitor&&) = delete;
  WalkVisitor& operator=(WalkVisitor&&) = delete;

  // An entry of dir, with its item-type bit; path names it.
  virtual void entry(WatchNode* dir, std::string_view name,
                     FSEventStreamEventFlags type, const std::string& path,
                     WalkMode mode) = 0;
  // The subdirectory name of dir, open as fd. Returns the node to walk into
  // (mode may be changed for its subtree), or null to leave it.
  virtual WatchNode* enter(WatchNode* dir, std::string_view name, int fd,
                           const std::string& path, WalkMode& mode) = 0;
  // The subdirectory name of dir could not be opened (errno error).
  virtual void unopened(WatchNode* dir, std::string_view name,
                        const std::string& path, int error) = 0;
  // The walk could not get back to dir (it moved meanwhile); the part of it
  // not yet walked is left for the visitor to walk again.
  virtual void lost(WatchNode* dir) = 0;

 protected:
  ~WalkVisitor() = default;
};

class TreeWalker {
 public:
  // At most this many directories of the current chain are held open; the
  // others are opened again through ".." on the way back up.
  static constexpr std::size_t kOpenLevels = 8;

  explicit TreeWalker(WalkVisitor& visitor) : visitor_(visitor) {}

  // Walks the directory open as fd, which node stands for, and everything
  // below it. path names the directory; it is used for entry paths and left
  // as it was given.
  void walk(WatchNode* node, UniqueFd fd, std::string& path, WalkMode mode);

 private:
  struct Frame {
    WatchNode* node = nullptr;
    UniqueFd fd;
    dev_t dev = 0;  // the directory, once its descriptor is closed
    ino_t ino = 0;
    std::size_t path_size = 0;
    WalkMode mode = WalkMode::Silent;
    std::vector<std::string> subdirs;
    std::size_t next = 0;
  };

  // Reads the directory of the frame: entries go to the visitor, the
  // subdirectories into the frame.
  void read(Frame& frame, std::string& path);
  // The top frame is walked: back to its parent.
  void back_up(std::string& path);
  // Into the top frame's next subdirectory.
  void go_down(std::string& path);
  // Gets the parent's descriptor back from the child's after the child's
  // walk; false if the child is no longer below it.
  static bool reopen_parent(Frame& parent, const Frame& child);

  WalkVisitor& visitor_;
  std::vector<Frame> stack_;
};

}  // namespace treewatch
