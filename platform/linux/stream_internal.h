#pragma once

// What the layer's own tests and benchmark may ask a stream, beyond the
// calls the watcher uses.
#include <cstddef>
#include <string>

#include "platform/common/core_services.h"

namespace treewatch {

// Loop thread. The number of inotify watches the stream's tree holds (one
// per watched directory, one for a watched file), 0 when it is not started.
std::size_t stream_watch_count(ConstFSEventStreamRef stream) noexcept;

// Before the start. Each read of the stream's queue takes at most bytes
// (see InotifyReader::set_read_bytes), so that tests can split what the
// kernel queued together.
void stream_set_read_bytes(FSEventStreamRef stream, std::size_t bytes) noexcept;

// Any thread. Why a stream could not start when inotify_init1 failed with
// error, and taking a plain descriptor just before it failed with
// spare_error (0: it did not). Nothing is probed that could have changed
// since the failure, except the limit's value that the text quotes.
std::string inotify_init_failure(int error, int spare_error);

}  // namespace treewatch
