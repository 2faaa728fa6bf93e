#pragma once

// What changed between two walks of one tree, as events: every entry made,
// removed or changed, and renames found by inode.
#include <string_view>
#include <vector>

#include "event/event.h"
#include "platform/entry_walk.h"

namespace treewatch {

// The events that lead from before to now, with paths under root:
//   - an entry moved, its inode, birth time and type unchanged, is one
//     rename event (modify, rename, both) with the old path and the new,
//     its tracker the inode; what moved with a directory is not reported
//     again;
//   - a path whose entry changed its type is removed and created;
//   - an entry only before is removed, only now created;
//   - a file or link whose size or modification time changed, or that is
//     another inode now which came from no other path, is modified (data,
//     content); one whose change time alone changed, if it was not renamed
//     (which sets it), too (metadata). A directory's own times change with
//     every entry made or removed in it, which the entries' own events
//     tell.
// Renames come first, in the order of their new paths in now; then the
// removals, in the order of before; then creations and modifications, in
// the order of now.
std::vector<Event> events_since(std::string_view root, const EntryList& before,
                                const EntryList& now);

}  // namespace treewatch
