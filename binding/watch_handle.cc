#include "binding/watch_handle.h"

namespace treewatch {

void ActiveWatch::end() noexcept {
  if (!watcher) return;
  // The channel goes first, so that nothing already queued is delivered;
  // the worker may still post until it is stopped, and such items are
  // refused.
  channel->discard();
  // Destroying the watcher stops its stream and waits for the worker.
  watcher.reset();
}

WatchSet::~WatchSet() {
  for (auto& [key, watch] : watches_) watch->end();
}

void WatchSet::add(const std::shared_ptr<ActiveWatch>& watch) {
  watches_.emplace(watch.get(), watch);
}

void WatchSet::remove(const ActiveWatch* watch) { watches_.erase(watch); }

}  // namespace treewatch
