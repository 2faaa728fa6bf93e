#pragma once

// The interest the tracking asks of inotify for each kind of watch.
#include <sys/inotify.h>

#include <cstdint>

namespace treewatch {

// IN_EXCL_UNLINK: a file that is unlinked while open elsewhere stops
// producing events for a directory it no longer is in.
// IN_MASK_ADD: a directory already watched is watched again often (a walk
// meets it, an open checks which watch it has), and without the flag the
// kernel replaces the mask by clearing it first, so that an event that
// comes at that instant is dropped without a trace.
inline constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
    IN_EXCL_UNLINK | IN_MASK_ADD;
inline constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB |
                                           IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_DONT_FOLLOW | IN_MASK_ADD;
// An ancestor is watched only for its entries coming and going; IN_MASK_ADD
// leaves alone any other interest in the same directory.
inline constexpr std::uint32_t kAnchorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
    IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;

}  // namespace treewatch
