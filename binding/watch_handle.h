#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "binding/event_delivery.h"
#include "watcher/fs_event_watcher.h"

namespace treewatch {

// Marks the externals that watch returns. The host keeps the tag beside the
// value, so an external of another module is refused before its record is
// read at all.
inline constexpr napi_type_tag kWatchHandleTypeTag = {0x7d1c'4a3e'9b2f'05e1ULL,
                                                      0xc36a'8e40'12f7'b95dULL};

// One watch, from its successful watch call until its unwatch or the end of
// its environment, whether or not JavaScript still holds its handle.
// JavaScript thread of its environment only.
struct ActiveWatch {
  ActiveWatch(std::unique_ptr<FsEventWatcher> w,
              std::shared_ptr<ChannelState> c)
      : watcher(std::move(w)), channel(std::move(c)) {}
  ActiveWatch(const ActiveWatch&) = delete;
  ActiveWatch& operator=(const ActiveWatch&) = delete;
  ActiveWatch(ActiveWatch&&) = delete;
  ActiveWatch& operator=(ActiveWatch&&) = delete;
  ~ActiveWatch() { end(); }

  // Drops what is still queued for the callback, then stops the stream and
  // destroys the watcher, which lets the channel and the callback go. Once
  // it returns the callback is never called again. Does nothing the second
  // time.
  void end() noexcept;

  // Null once ended.
  std::unique_ptr<FsEventWatcher> watcher;
  // The watcher's delivery channel.
  std::shared_ptr<ChannelState> channel;
};

// Every watch of one environment that has not ended, owned here rather than
// by the handles, so that a collected handle does not end its watch. The
// environment's teardown ends what is left. JavaScript thread of the
// environment only.
class WatchSet {
 public:
  WatchSet() = default;
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;
  WatchSet(WatchSet&&) = delete;
  WatchSet& operator=(WatchSet&&) = delete;
  ~WatchSet();

  void add(const std::shared_ptr<ActiveWatch>& watch);
  void remove(const ActiveWatch* watch);

 private:
  std::unordered_map<const ActiveWatch*, std::shared_ptr<ActiveWatch>> watches_;
};

// The record behind a watch handle, owned by the host's external value.
struct WatchHandle {
  explicit WatchHandle(std::weak_ptr<ActiveWatch> w) : watch(std::move(w)) {}

  // The same mark in the record itself, checked once the host's tag has
  // said the record is ours.
  const std::uint64_t type_tag = kWatchHandleTypeTag.lower;
  // JavaScript thread only. Expired once the watch has ended: after that
  // the handle holds nothing.
  std::weak_ptr<ActiveWatch> watch;
};

}  // namespace treewatch
