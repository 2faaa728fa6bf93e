#pragma once

// The kernel's limit on watches, as the tracking meets it. Refusals come
// in episodes: one begins when a watch is first refused and ends once
// everything it left out is watched. The stream tells of each episode
// once; standard error hears of the limit once per stream.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/entry_key.h"

namespace treewatch {

class WatchLimit {
 public:
  // The thread that reads the stream's inotify queue, for every member.

  // The limit refused the watch of path.
  void refused(const std::string& path);
  // Watches refused so far: a round of retries ends at the first new one,
  // since the limit counts watches, not directories.
  std::uint64_t refusals() const noexcept { return refusals_; }

  bool in_episode() const noexcept { return episode_; }
  // Nothing is left out any more (owed: whether anything still is).
  void end_episode_unless(bool owed) noexcept {
    if (!owed) episode_ = false;
  }
  // Whether an episode began since the last call.
  bool take_news() noexcept;
  bool has_news() const noexcept { return news_; }

  // The entry of a watched directory that the limit left out; true the
  // first time, when it is to be reported.
  bool leave_out(const EntryKey& key) { return left_out_.insert(key).second; }
  // It is watched now, or nothing is owed for it any more; true if it was
  // left out.
  bool forget(const EntryKey& key) { return left_out_.erase(key) != 0; }
  std::vector<EntryKey> left_out() const {
    return {left_out_.begin(), left_out_.end()};
  }
  bool any_left_out() const noexcept { return !left_out_.empty(); }

 private:
  EntrySet left_out_;
  std::uint64_t refusals_ = 0;
  bool episode_ = false;
  bool news_ = false;
  bool told_ = false;
};

}  // namespace treewatch
