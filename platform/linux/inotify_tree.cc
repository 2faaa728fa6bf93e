#include "platform/linux/inotify_tree.h"

namespace treewatch {

void append_component(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

WatchNode* WatchTree::find(int wd) noexcept {
  const auto it = nodes_.find(wd);
  return it == nodes_.end() ? nullptr : &it->second;
}

namespace {

// Links node as the last child of parent.
void link_child(WatchNode* parent, WatchNode* node) noexcept {
  if (parent->last_child == nullptr) {
    node->next_sibling = node;
  } else {
    node->next_sibling = parent->last_child->next_sibling;
    parent->last_child->next_sibling = node;
  }
  parent->last_child = node;
  node->parent = parent;
}

}  // namespace

WatchNode* WatchTree::child(const WatchNode* parent,
                            std::string_view name) noexcept {
  // From the first child on: of two with one name (one whose removal is
  // still in the queue, and the one made since), the older comes first.
  if (parent->last_child == nullptr) return nullptr;
  WatchNode* c = parent->last_child;
  do {
    c = c->next_sibling;
    if (c->name == name) return c;
  } while (c != parent->last_child);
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
  link_child(parent, &node);
  return &node;
}

void WatchTree::detach(WatchNode* node) noexcept {
  WatchNode* parent = node->parent;
  if (parent != nullptr) {
    WatchNode* before = node;
    while (before->next_sibling != node) before = before->next_sibling;
    if (before == node) {
      parent->last_child = nullptr;
    } else {
      before->next_sibling = node->next_sibling;
      if (parent->last_child == node) parent->last_child = before;
    }
  }
  node->next_sibling = nullptr;
  node->parent = nullptr;
}

void WatchTree::attach(WatchNode* node, WatchNode* parent, std::string name) {
  detach(node);
  node->name = std::move(name);
  link_child(parent, node);
}

std::vector<int> WatchTree::remove(WatchNode* node) {
  std::vector<int> wds;
  detach(node);
  std::vector<WatchNode*> pending{node};
  while (!pending.empty()) {
    WatchNode* n = pending.back();
    pending.pop_back();
    if (WatchNode* last = n->last_child) {
      WatchNode* c = last;
      do {
        c = c->next_sibling;
        pending.push_back(c);
      } while (c != last);
    }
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

std::vector<WatchTree::Entry> WatchTree::entries() const {
  std::vector<Entry> all;
  all.reserve(nodes_.size());
  std::vector<const WatchNode*> chain;
  for (const auto& [wd, node] : nodes_) {
    chain.clear();
    for (const WatchNode* n = &node; n != nullptr; n = n->parent) {
      chain.push_back(n);
    }
    Entry entry{wd, {}};
    if (chain.back()->root >= 0) {
      entry.path = chain.back()->name;
      for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        append_component(entry.path, (*it)->name);
      }
    }
    all.push_back(std::move(entry));
  }
  return all;
}

}  // namespace treewatch
