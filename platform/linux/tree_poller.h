#pragma once

// Finds the changes that inotify cannot see on a blind mount by comparing
// what the tree holds now with what it held on the last look: type, inode,
// size, and modification and change times to the nanosecond. It runs on a
// thread of its own, because a share whose server is gone can block a stat
// for as long as the server stays away, and neither the stream's thread
// nor unwatch may wait on that.
//
// The look is spread over the interval in short steps, a slice of the
// directories each, so the share sees a steady small load. What a step
// finds is held until the next one, so that a change made through the mount,
// which inotify reports at once, can be recognised and left out: the stream
// tells the poller of every path inotify reported below a polled mount.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/record_batch.h"
#include "platform/ignore_matcher.h"
#include "platform/linux/blind_mounts.h"

namespace treewatch {

class TreePoller {
 public:
  struct Settings {
    int interval_ms;
    bool notice;  // tell standard error of each mount polled, once
    // Called from the poller's thread when records are waiting; never after
    // stop() has returned.
    std::function<void()> notify;
  };

  TreePoller(std::shared_ptr<const IgnoreMatcher> ignore, Settings settings);
  TreePoller(const TreePoller&) = delete;
  TreePoller& operator=(const TreePoller&) = delete;
  TreePoller(TreePoller&&) = delete;
  TreePoller& operator=(TreePoller&&) = delete;
  ~TreePoller() { stop(); }

  // The stream's thread, for every member.

  // The mounts to poll from now on. One that is new is looked at once
  // without a report, so that only later changes are reported; one that is
  // gone is forgotten.
  void set_mounts(std::vector<PolledMount> mounts);
  // Waits up to wait for the first look at the mounts last set, so that a
  // change made after the watch started is not taken for the state before.
  void wait_for_first_look(std::chrono::milliseconds wait);
  const std::vector<PolledMount>& mounts() const noexcept { return mounts_; }
  // Whether path lies in a polled mount.
  bool polls(std::string_view path) const noexcept;
  // inotify has reported a change at path, which the poller is not to
  // report again.
  void refresh(std::string_view path);
  // Moves the records found so far into out.
  void take(RecordBatch& out);
  // Returns at once, or after the current step ends if that is soon; a step
  // blocked on a share that does not answer is left to finish on its own,
  // and then ends the thread without touching the stream.
  void stop() noexcept;

  struct Shared;

 private:
  std::vector<PolledMount> mounts_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace treewatch
