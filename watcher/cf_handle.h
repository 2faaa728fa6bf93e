#pragma once

// Owners for what a CoreFoundation or FSEvents Create or Copy call gave us.
// Never wrap what a Get call lent.
#include "platform/fsevents.h"
#include "platform/unique_handle.h"

namespace treewatch::cf {

template <class Ref>
using Owned = UniqueCF<Ref>;

// A stream is given back with its own release call. Stopping and
// invalidating depend on how far the stream got, so its user does those.
struct StreamTraits {
  using Handle = FSEventStreamRef;
  static constexpr FSEventStreamRef kInvalid = nullptr;
  static void close(FSEventStreamRef stream) noexcept {
    FSEventStreamRelease(stream);
  }
};
using OwnedStream = UniqueHandle<StreamTraits>;

}  // namespace treewatch::cf
