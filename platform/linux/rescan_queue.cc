#include "platform/linux/rescan_queue.h"

#include <algorithm>

namespace treewatch {

std::vector<int> RescanQueue::take() {
  std::vector<int> owed(owed_.begin(), owed_.end());
  owed_.clear();
  return owed;
}

void RescanQueue::schedule(bool others_owed) noexcept {
  if (owed_.empty() && !others_owed) {
    retry_ms_ = -1;
    backoff_ms_ = 0;
    return;
  }
  backoff_ms_ = std::min(kLastRetryMs,
                         backoff_ms_ == 0 ? kFirstRetryMs : backoff_ms_ * 2);
  retry_ms_ = backoff_ms_;
}

}  // namespace treewatch
