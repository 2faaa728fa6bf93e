#pragma once

// The two halves of a directory's rename come as separate inotify events,
// possibly in separate reads, and the second never comes when the
// directory left the tree. The settler holds each first half until its
// pair comes or its time is up, and remembers where walks saw directories
// that the queue has not moved yet, so that a move out can still end
// inside the tree when the kernel could not pair it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/inotify_tree.h"

namespace treewatch {

class MoveSettler {
 public:
  struct Move {
    WatchNode* node = nullptr;   // the directory moved, detached meanwhile
    std::ptrdiff_t record = -1;  // its record in the current batch
    std::uint64_t read = 0;      // the read that brought the first half
    // Where the directory moved from: its old parent's watch and its name.
    int from_wd = -1;
    std::string from_name;
  };
  struct Sighting {
    int parent_wd = -1;
    std::string name;
  };
  struct Settled {
    WatchNode* node = nullptr;
    std::optional<Sighting> seen;
  };

  // The thread that reads the stream's inotify queue, for every member.

  // A first half. An older move of the same cookie that is still open is
  // given back: its directory left the tree.
  std::optional<Move> moved_from(std::uint32_t cookie, const Move& move);
  // The second half: the first half, if it was seen.
  std::optional<Move> moved_to(std::uint32_t cookie);

  // node, detached, is not where the model had it: it waits like a first
  // half whose pair never comes.
  void lost_place(WatchNode* node, std::uint64_t read);
  // Whether node waits for the second half of its move.
  bool pending(const WatchNode* node) const noexcept;
  // Whether node, or the directory it hangs below, waits for it.
  bool pending_below(const WatchNode* node) const noexcept;
  // A walk found node inside the tree again, or it leaves the model: its
  // move out is off, and nothing here refers to it any more.
  void cancel(const WatchNode* node) noexcept;
  // Where a walk last saw node, given once.
  std::optional<Sighting> take_sighting(const WatchNode* node);
  // A walk saw node at (parent, name) while the model has it elsewhere.
  void sighted(const WatchNode* node, int parent_wd, std::string name);

  // The moves whose time is up: the first halves of reads before read, or
  // every one. A settled directory comes with where a walk last saw it.
  std::vector<Settled> due(std::uint64_t read, bool every_one);
  // The batch with the records of the open moves has been delivered.
  void records_delivered() noexcept;

  bool empty() const noexcept { return moves_.empty(); }

 private:
  std::unordered_map<std::uint32_t, Move> moves_;
  // Keys of our own for lost places, counting down from the top, far from
  // the kernel's cookies, which count up from one.
  std::uint32_t own_cookie_ = 0xFFFFFFFFu;
  std::unordered_map<const WatchNode*, Sighting> sightings_;
};

}  // namespace treewatch
