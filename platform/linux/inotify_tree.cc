#include "platform/linux/inotify_tree.h"

#include <algorithm>

namespace treewatch {

void append_component(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

WatchNode* WatchTree::find(int wd) noexcept {
  const auto it = nodes_.find(wd);
  return it == nodes_.end() ? nullptr : &it->second;
}

WatchNode* WatchTree::child(const WatchNode* parent,
                            std::string_view name) noexcept {
  for (WatchNode* c : parent->children) {
    if (c->name == name) return c;
  }
  return nullptr;
}

WatchNode* WatchTree::add_root(int wd, int root, std::string path) {
  WatchNode& node = nodes_[wd];
  node.wd = wd;
  node.root = root;
  node.name = std::move(path);
  return &node;
}

WatchNode* WatchTree::add_child(WatchNode* parent, int wd, std::string name) {
  WatchNode& node = nodes_[wd];
  node.wd = wd;
  node.name = std::move(name);
  node.parent = parent;
  parent->children.push_back(&node);
  return &node;
}

void WatchTree::detach(WatchNode* node) noexcept {
  if (node->parent != nullptr) std::erase(node->parent->children, node);
  node->parent = nullptr;
}

void WatchTree::attach(WatchNode* node, WatchNode* parent, std::string name) {
  detach(node);
  node->name = std::move(name);
  node->parent = parent;
  parent->children.push_back(node);
}

std::vector<int> WatchTree::remove(WatchNode* node) {
  std::vector<int> wds;
  detach(node);
  std::vector<WatchNode*> pending{node};
  while (!pending.empty()) {
    WatchNode* n = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), n->children.begin(), n->children.end());
    wds.push_back(n->wd);
  }
  for (int wd : wds) nodes_.erase(wd);
  return wds;
}

std::vector<int> WatchTree::remove_unseen(std::uint32_t since) {
  std::vector<WatchNode*> stale;
  for (auto& [wd, node] : nodes_) {
    if (node.seen < since) stale.push_back(&node);
  }
  // Unlink them all first, so no node is reached through a stale parent.
  for (WatchNode* node : stale) detach(node);
  std::vector<int> wds;
  for (WatchNode* node : stale) {
    // A stale node's children were unlinked above or are seen nodes that
    // the pass moved elsewhere, so none is left to walk.
    wds.push_back(node->wd);
  }
  for (int wd : wds) nodes_.erase(wd);
  return wds;
}

bool WatchTree::path_of(const WatchNode* node, std::string& out) {
  chain_.clear();
  for (const WatchNode* n = node; n != nullptr; n = n->parent) {
    chain_.push_back(n);
  }
  if (chain_.back()->root < 0) return false;
  out.clear();
  out.append(chain_.back()->name);
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) {
    append_component(out, (*it)->name);
  }
  return true;
}

}  // namespace treewatch
