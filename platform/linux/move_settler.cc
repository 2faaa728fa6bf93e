#include "platform/linux/move_settler.h"

namespace treewatch {

std::optional<MoveSettler::Move> MoveSettler::moved_from(std::uint32_t cookie,
                                                         const Move& move) {
  std::optional<Move> older;
  if (auto it = moves_.find(cookie); it != moves_.end()) older = it->second;
  moves_[cookie] = move;
  return older;
}

std::optional<MoveSettler::Move> MoveSettler::moved_to(std::uint32_t cookie) {
  const auto it = moves_.find(cookie);
  if (it == moves_.end()) return std::nullopt;
  // A sighting of the directory stays: the walk that made it may have
  // seen where a later move, still in the queue, takes it, and it is
  // checked against the kernel before it is used.
  Move move = it->second;
  moves_.erase(it);
  return move;
}

void MoveSettler::lost_place(WatchNode* node, std::uint64_t read) {
  Move move;
  move.node = node;
  move.read = read;
  moves_[own_cookie_--] = move;
}

bool MoveSettler::pending(const WatchNode* node) const noexcept {
  for (const auto& [cookie, move] : moves_) {
    if (move.node == node) return true;
  }
  return false;
}

bool MoveSettler::pending_below(const WatchNode* node) const noexcept {
  while (node->parent != nullptr) node = node->parent;
  return pending(node);
}

void MoveSettler::cancel(const WatchNode* node) noexcept {
  // The cookie stays: a second half that still comes pairs with nothing and
  // is then handled as a move in, which finds the directory where it is.
  for (auto& [cookie, move] : moves_) {
    if (move.node == node) move.node = nullptr;
  }
  sightings_.erase(node);
}

std::optional<MoveSettler::Sighting> MoveSettler::take_sighting(
    const WatchNode* node) {
  const auto it = sightings_.find(node);
  if (it == sightings_.end()) return std::nullopt;
  Sighting seen = std::move(it->second);
  sightings_.erase(it);
  return seen;
}

void MoveSettler::sighted(const WatchNode* node, int parent_wd,
                          std::string name) {
  sightings_[node] = Sighting{parent_wd, std::move(name)};
}

std::vector<MoveSettler::Settled> MoveSettler::due(std::uint64_t read,
                                                   bool every_one) {
  std::vector<Settled> settled;
  for (auto it = moves_.begin(); it != moves_.end();) {
    // A directory a walk saw inside the tree waits until the queue has been
    // read: events still in it may speak of where it was.
    if (!every_one &&
        (it->second.read >= read || sightings_.count(it->second.node) != 0)) {
      ++it;
      continue;
    }
    if (WatchNode* node = it->second.node) {
      Settled s;
      s.node = node;
      if (auto seen = sightings_.find(node); seen != sightings_.end()) {
        s.seen = std::move(seen->second);
        sightings_.erase(seen);
      }
      settled.push_back(std::move(s));
    }
    it = moves_.erase(it);
  }
  // Settling every one comes when the queue has been read to its end: what
  // walks saw before then, the queue has since moved or left alone.
  if (every_one) sightings_.clear();
  return settled;
}

void MoveSettler::records_delivered() noexcept {
  for (auto& [cookie, move] : moves_) move.record = -1;
}

}  // namespace treewatch
