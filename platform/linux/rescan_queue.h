#pragma once

// The directories owed a rescan (a debt): ones a walk could not finish or
// an event could not reach (renamed meanwhile, out of descriptors), paid
// after each batch. What stays unpaid is tried again after a delay that
// doubles up to a second, so that a debt that cannot be paid for a while
// costs little.
#include <unordered_set>
#include <vector>

namespace treewatch {

class RescanQueue {
 public:
  static constexpr int kFirstRetryMs = 20;
  static constexpr int kLastRetryMs = 1000;

  // The thread that reads the stream's inotify queue, for every member.

  // The directory watched as wd is owed a rescan; owed once however often.
  void owe(int wd) { owed_.insert(wd); }
  // The directory left the tree: nothing is owed for it any more.
  void forgive(int wd) noexcept { owed_.erase(wd); }
  // Every debt, to pay now; the queue is empty after it, and whatever
  // cannot be paid is owed again.
  std::vector<int> take();
  bool empty() const noexcept { return owed_.empty(); }
  bool owes(int wd) const noexcept { return owed_.count(wd) != 0; }

  // After a round of paying: while anything is still owed, here or by one
  // of the stream's other debts (others_owed), the next round comes after
  // the next delay of the backoff; otherwise none is due and the backoff
  // starts over.
  void schedule(bool others_owed) noexcept;
  // The next round is due at once, whatever the backoff.
  void retry_now() noexcept { retry_ms_ = 0; }
  // Milliseconds until the next round, or -1 when none is due.
  int retry_delay() const noexcept { return retry_ms_; }

 private:
  std::unordered_set<int> owed_;
  int retry_ms_ = -1;
  int backoff_ms_ = 0;
};

}  // namespace treewatch
