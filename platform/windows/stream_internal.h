#pragma once

// What the layer's own tests may ask a stream, beyond the calls the watcher
// uses.
#include <cstddef>

#include "platform/common/core_services.h"

namespace treewatch {

// Loop thread. The directory handles the stream holds open (one per watched
// directory, one per watched path's parent), 0 when it is not started.
std::size_t stream_handle_count(ConstFSEventStreamRef stream) noexcept;

}  // namespace treewatch
