#pragma once

// The watch tree of one stream: every watched directory keeps its own name
// and a link to its parent, not a full path, so a renamed directory is one
// node changed and the memory per directory stays small. A record's path is
// built by walking up into a buffer the caller reuses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace treewatch {

struct WatchNode {
  int wd = -1;
  // The index of the stream path this node stands for, or -1 below it.
  int root = -1;
  // Null for a root, and for a directory that was moved away and whose
  // fate is not yet known (its events are then held back).
  WatchNode* parent = nullptr;
  // A root's name is the whole stream path; any other name is one component.
  std::string name;
  // The children form a ring, in the order they were linked, through their
  // next_sibling; the parent knows the last one. No array per directory:
  // most directories have few children, and memory per directory counts.
  WatchNode* last_child = nullptr;
  WatchNode* next_sibling = nullptr;
  // The resynchronisation pass that last saw this directory.
  std::uint32_t seen = 0;
};

class WatchTree {
 public:
  // The thread that reads the stream's inotify queue, for every member.
  WatchNode* find(int wd) noexcept;
  WatchNode* child(const WatchNode* parent, std::string_view name) noexcept;

  WatchNode* add_root(int wd, int root, std::string path);
  WatchNode* add_child(WatchNode* parent, int wd, std::string name);

  // Unlinks the node from its parent; its subtree stays watched.
  void detach(WatchNode* node) noexcept;
  // Links a detached node under a new parent with a new name.
  void attach(WatchNode* node, WatchNode* parent, std::string name);

  // Forgets the node and everything below it; the caller gets every watch
  // descriptor it held, to remove from the kernel.
  std::vector<int> remove(WatchNode* node);
  // Forgets every node last seen by a pass before since.
  std::vector<int> remove_unseen(std::uint32_t since);

  // The full path of the node into out; false when the node hangs below a
  // detached directory and so has no path in the tree just now.
  bool path_of(const WatchNode* node, std::string& out);

  std::size_t size() const noexcept { return nodes_.size(); }

  // Every node's watch and full path, in no particular order; the path is
  // empty while the node hangs below a detached directory. For checks of
  // the model against the disk.
  struct Entry {
    int wd;
    std::string path;
  };
  std::vector<Entry> entries() const;

 private:
  // Nodes live in the map itself; references to its elements stay valid
  // when it grows.
  std::unordered_map<int, WatchNode> nodes_;
  std::vector<const WatchNode*> chain_;  // reused by path_of
};

// Appends "/name" to a directory path, without doubling the root's slash.
void append_component(std::string& path, std::string_view name);

}  // namespace treewatch
