#pragma once

#include <string>

namespace treewatch {

// The kernel's inotify limit "watches" or "instances" as it applies to this
// process, or -1 when it cannot be read. Inside a user namespace the
// namespace's own limit applies; it is the same number as the system-wide
// setting outside one.
long inotify_limit(const std::string& which);

// The number of events the kernel queues for an inotify instance before it
// drops them for an overflow, or -1 when it cannot be read.
long inotify_queue_limit();

}  // namespace treewatch
