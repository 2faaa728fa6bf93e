#pragma once

// The watched paths (roots) and their anchors. Watching is by path: each
// root also has a watch on its deepest existing ancestor, its anchor, so
// that the path being removed, replaced or made again is seen. Several
// roots may hang on one anchor; a directory of the tree may be an anchor
// too, and then its watch is kept while any root hangs on it.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/inotify_tree.h"

namespace treewatch {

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

// Whether path is dir or below it.
bool is_inside(std::string_view path, std::string_view dir);

class RootAnchors {
 public:
  // Paths are absolute. Duplicates and paths inside another one of the
  // list are dropped, so that no change is reported twice.
  explicit RootAnchors(const std::vector<std::string>& paths);

  // The thread that reads the stream's inotify queue, for every member.

  std::size_t size() const noexcept { return roots_.size(); }
  Root& operator[](std::size_t r) noexcept { return roots_[r]; }
  const Root& operator[](std::size_t r) const noexcept { return roots_[r]; }
  std::vector<Root>::iterator begin() noexcept { return roots_.begin(); }
  std::vector<Root>::iterator end() noexcept { return roots_.end(); }
  std::vector<Root>::const_iterator begin() const noexcept {
    return roots_.begin();
  }
  std::vector<Root>::const_iterator end() const noexcept {
    return roots_.end();
  }

  // The root whose path holds path below it, or null.
  const Root* root_above(std::string_view path) const noexcept;
  // Whether a root, or its anchor, is left out for the watch limit.
  bool any_over_limit() const noexcept;

  bool is_anchor(int wd) const noexcept { return anchors_.count(wd) != 0; }
  // The roots that hang on the anchor watched as wd.
  std::vector<std::size_t> hung_on(int wd) const;
  // Root r hangs on the ancestor watched as wd, whose path is size long.
  void hang(std::size_t r, int wd, std::size_t size);
  // Root r lets go of its anchor. Returns the anchor's watch if no root
  // hangs on it any more, for the caller to remove unless the tree has it,
  // or -1.
  int unhang(std::size_t r);
  // The kernel dropped the anchor's watch: no root hangs on it any more.
  void anchor_gone(int wd);

 private:
  std::vector<Root> roots_;
  // Anchor watch descriptor to the roots that hang on it.
  std::unordered_map<int, std::vector<std::size_t>> anchors_;
};

}  // namespace treewatch
