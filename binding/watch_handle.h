#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "binding/event_delivery.h"
#include "watcher/fs_event_watcher.h"

namespace treewatch {

// Marks the externals that watch returns. The host keeps the tag beside the
// value, so an external of another module is refused before its record is
// read at all.
inline constexpr napi_type_tag kWatchHandleTypeTag = {0x7d1c'4a3e'9b2f'05e1ULL,
                                                      0xc36a'8e40'12f7'b95dULL};

// The record behind a watch handle, owned by the host's external value.
struct WatchHandle {
  WatchHandle(std::unique_ptr<FsEventWatcher> w,
              std::shared_ptr<ChannelState> c)
      : watcher(std::move(w)), channel(std::move(c)) {}

  // The same mark in the record itself, checked once the host's tag has
  // said the record is ours.
  const std::uint64_t type_tag = kWatchHandleTypeTag.lower;
  // JavaScript thread only. Never null in a handle that JavaScript holds:
  // it is reset only when watch fails after making the external, which is
  // then never returned.
  std::unique_ptr<FsEventWatcher> watcher;
  // The watcher's delivery channel, so that a watcher left with no paths
  // stops holding the event loop. JavaScript thread only.
  std::shared_ptr<ChannelState> channel;
};

}  // namespace treewatch
