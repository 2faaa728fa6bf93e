#include "platform/linux/watch_limit.h"

#include <utility>

#include "platform/linux/diagnostics.h"

namespace treewatch {

void WatchLimit::refused(const std::string& path) {
  ++refusals_;
  if (!episode_) {
    episode_ = true;
    news_ = true;
  }
  if (std::exchange(told_, true)) return;
  say_watch_limit(path);
}

bool WatchLimit::take_news() noexcept { return std::exchange(news_, false); }

}  // namespace treewatch
