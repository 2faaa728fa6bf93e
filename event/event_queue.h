#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "event/event.h"

namespace treewatch {

// How many events and failures a queue holds before it drops its backlog:
// far more than a callback that keeps up ever leaves waiting, and at the
// queue's size per event a few tens of MiB.
inline constexpr std::size_t kDefaultHighWaterMark = 1'000'000;

// A failure queued for the callback between the events: the text it is
// told.
struct QueuedFailure {
  std::string message;
  friend bool operator==(const QueuedFailure&, const QueuedFailure&) = default;
};

// Stands where the queue dropped its backlog: everything queued before it
// that was not yet taken out, failures excepted, which are kept after it.
struct BacklogDropped {
  friend bool operator==(BacklogDropped, BacklogDropped) = default;
};

using QueuedItem = std::variant<Event, QueuedFailure, BacklogDropped>;

// Events on their way to the JavaScript thread, first in, first out. They
// are kept as bytes in large blocks rather than as objects: a kind in one
// byte, and each path as the lengths of the start and the end it shares
// with the path queued before it and the bytes between, which for changes
// in one tree is a few bytes. Taking an item out builds the event again, equal
// to the one put in.
//
// When an item comes while the mark's count of items is already queued,
// the queue drops what it holds, keeps the failures, and puts a
// BacklogDropped in front: the receiver rescans in place of the lost
// events. Items that come after it are kept as usual.
//
// Not safe to share between threads by itself: its owner locks.
class EventQueue {
 public:
  explicit EventQueue(std::size_t high_water_mark = kDefaultHighWaterMark);

  // A mark of 0 is taken as 1: the queue always holds at least the item
  // that has just come. A lower mark takes effect at the next push.
  void set_high_water_mark(std::size_t mark) noexcept;
  [[nodiscard]] std::size_t high_water_mark() const noexcept {
    return high_water_mark_;
  }

  void push(const Event& event);
  void push(const QueuedFailure& failure);
  // The oldest item, or nothing when the queue is empty.
  std::optional<QueuedItem> pop();
  // Drops what is queued but the failures, and puts a BacklogDropped in
  // front, as an item above the mark does; for its owner when memory runs
  // short.
  void drop_backlog();
  // Drops everything, with no BacklogDropped in its place: for a receiver
  // that is gone.
  void clear() noexcept;

  // Events and failures queued; a BacklogDropped is not counted.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  // How many times pop will still give an item.
  [[nodiscard]] std::size_t pending() const noexcept {
    return count_ + (dropped_ ? 1 : 0);
  }
  // The memory of the blocks held, for the benchmarks and the tests.
  [[nodiscard]] std::size_t bytes_held() const noexcept;
  // How often the backlog has been dropped since the queue was made.
  [[nodiscard]] std::uint64_t drops() const noexcept { return drops_; }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;  // capacity fixed when made
    std::size_t read = 0;             // offset of the oldest record
  };

  void append_record();
  void append_failure(const QueuedFailure& failure);
  void reset_storage() noexcept;

  std::size_t high_water_mark_;
  std::deque<Block> blocks_;
  std::size_t count_ = 0;
  std::size_t failures_ = 0;
  bool dropped_ = false;
  std::uint64_t drops_ = 0;
  // The path of the newest record put in, and of the newest taken out: the
  // next record's paths are written, and read, against them.
  std::string last_pushed_path_;
  std::string last_popped_path_;
  // One record being written, before it is copied into a block.
  std::vector<std::uint8_t> record_;
};

}  // namespace treewatch
