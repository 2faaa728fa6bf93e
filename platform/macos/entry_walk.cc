// Snapshots walk with the Linux layer's walker; this system has no walk of
// its own for them yet, and says so rather than give an empty tree.
#include "platform/entry_walk.h"

namespace treewatch {

std::string walk_entries(const std::string& /*root*/,
                         const IgnoreMatcher* /*matcher*/, EntryList& /*out*/) {
  return "snapshots of a tree are not available on this system yet";
}

}  // namespace treewatch
