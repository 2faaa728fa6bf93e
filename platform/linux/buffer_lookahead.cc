#include "platform/linux/buffer_lookahead.h"

#include <string>

namespace treewatch {
namespace {

// The events that take an entry's name away.
constexpr std::uint32_t kLeaving = IN_DELETE | IN_MOVED_FROM;

}  // namespace

void BufferLookahead::read_ahead(const char* bytes, std::size_t size) {
  std::size_t index = 0;
  // The kernel tells a moved directory's own watch right after the pair of
  // its move: the cookie of the last directory moved in, while the next
  // event may still be that one.
  bool landed = false;
  std::uint32_t landed_cookie = 0;
  for_each_event(
      bytes, size, [&](const inotify_event& event, std::string_view name) {
        const std::size_t i = index++;
        if (name.empty()) {
          if ((event.mask & IN_MOVE_SELF) != 0 && landed) {
            self_moved_[landed_cookie] = event.wd;
            landed = false;
          }
          return;
        }
        const bool dir_lands =
            (event.mask & (IN_MOVED_TO | IN_ISDIR)) == (IN_MOVED_TO | IN_ISDIR);
        landed = dir_lands;
        landed_cookie = event.cookie;
        look_at(event, name, i, dir_lands);
      });
  arrived_.clear();
  index_ = 0;
}

void BufferLookahead::look_at(const inotify_event& event, std::string_view name,
                              std::size_t index, bool dir_lands) {
  const bool arrives = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                       (event.mask & IN_ISDIR) == 0;
  const bool leaves = (event.mask & kLeaving) != 0;
  if (!arrives && !leaves && !dir_lands && arrived_.empty()) return;
  EntryKey key{event.wd, std::string(name)};
  if (const auto it = arrived_.find(key); it != arrived_.end()) {
    if ((event.mask & IN_MODIFY) != 0) written_.insert(it->second);
    arrived_.erase(it);
  }
  if (leaves) ++leaving_[key];
  if (dir_lands) dir_moves_to_[event.cookie] = key;
  if (arrives) arrived_[std::move(key)] = index;
}

void BufferLookahead::applying(const inotify_event& event,
                               std::string_view name) {
  if ((event.mask & kLeaving) == 0 || name.empty()) return;
  const auto it = leaving_.find(EntryKey{event.wd, std::string(name)});
  if (it != leaving_.end() && --it->second == 0) leaving_.erase(it);
}

void BufferLookahead::clear() {
  leaving_.clear();
  unknown_dirs_.clear();
  landed_over_unknown_.clear();
  dir_moves_to_.clear();
  self_moved_.clear();
  written_.clear();
}

const EntryKey* BufferLookahead::dir_move_to(std::uint32_t cookie) const {
  const auto it = dir_moves_to_.find(cookie);
  return it == dir_moves_to_.end() ? nullptr : &it->second;
}

int BufferLookahead::self_moved(std::uint32_t cookie) const {
  const auto it = self_moved_.find(cookie);
  return it == self_moved_.end() ? -1 : it->second;
}

std::optional<EntryKey> BufferLookahead::take_landed_over(const EntryKey& key) {
  const auto it = landed_over_unknown_.find(key);
  if (it == landed_over_unknown_.end()) return std::nullopt;
  EntryKey from = std::move(it->second);
  landed_over_unknown_.erase(it);
  return from;
}

}  // namespace treewatch
