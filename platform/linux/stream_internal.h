#pragma once

// What the layer's own tests and benchmark may ask a stream, beyond the
// calls the watcher uses.
#include <cstddef>

#include "platform/linux/core_services.h"

namespace treewatch {

// Loop thread. The number of inotify watches the stream's tree holds (one
// per watched directory, one for a watched file), 0 when it is not started.
std::size_t stream_watch_count(ConstFSEventStreamRef stream) noexcept;

}  // namespace treewatch
