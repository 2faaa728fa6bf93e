#include "platform/linux/root_anchors.h"

#include <algorithm>
#include <utility>

namespace treewatch {
namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool is_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.starts_with(dir) &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

RootAnchors::RootAnchors(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& given : paths) {
    std::string path = without_trailing_slashes(given);
    if (path.empty()) continue;
    const bool covered = std::any_of(
        kept.begin(), kept.end(), [&](auto& k) { return is_inside(path, k); });
    if (covered) continue;
    std::erase_if(kept, [&](auto& k) { return is_inside(k, path); });
    kept.push_back(std::move(path));
  }
  roots_.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    roots_[i].path = std::move(kept[i]);
  }
}

const Root* RootAnchors::root_above(std::string_view path) const noexcept {
  for (const Root& root : roots_) {
    if (path.size() > root.path.size() && is_inside(path, root.path)) {
      return &root;
    }
  }
  return nullptr;
}

bool RootAnchors::any_over_limit() const noexcept {
  return std::any_of(roots_.begin(), roots_.end(), [](const Root& root) {
    return root.over_limit || root.anchor_over_limit;
  });
}

std::vector<std::size_t> RootAnchors::hung_on(int wd) const {
  const auto it = anchors_.find(wd);
  if (it == anchors_.end()) return {};
  return it->second;
}

void RootAnchors::hang(std::size_t r, int wd, std::size_t size) {
  roots_[r].anchor = wd;
  roots_[r].anchor_size = size;
  anchors_[wd].push_back(r);
}

int RootAnchors::unhang(std::size_t r) {
  Root& root = roots_[r];
  if (root.anchor < 0) return -1;
  const int wd = std::exchange(root.anchor, -1);
  const auto it = anchors_.find(wd);
  if (it == anchors_.end()) return -1;
  std::erase(it->second, r);
  if (!it->second.empty()) return -1;
  anchors_.erase(it);
  return wd;
}

void RootAnchors::anchor_gone(int wd) {
  const auto it = anchors_.find(wd);
  if (it == anchors_.end()) return;
  for (std::size_t r : it->second) roots_[r].anchor = -1;
  anchors_.erase(it);
}

}  // namespace treewatch
