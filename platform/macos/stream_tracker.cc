// Renames on macOS: the stream is made without extended data, so its
// records carry no file id to pair the two halves of a rename by.
#include "platform/fsevents.h"

namespace treewatch {

std::uint64_t stream_record_tracker(ConstFSEventStreamRef /*stream*/,
                                    std::size_t /*index*/) noexcept {
  return 0;
}

}  // namespace treewatch
