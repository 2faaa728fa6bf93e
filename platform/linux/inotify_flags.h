#pragma once

// How an inotify event mask becomes an FSEvents flag word.
#include <sys/inotify.h>

#include <cstdint>

#include "platform/linux/core_services.h"

namespace treewatch {

// How the item-type bit of a record is found.
enum class ItemType : std::uint8_t {
  None,       // the record carries no type bit
  DirOrFile,  // IsDir with IN_ISDIR, else IsFile (the entry may be gone)
  Lookup,     // IsDir with IN_ISDIR, else ask the file system: IsSymlink or
              // IsFile, and IsFile when the entry is already gone
};

struct MaskRule {
  std::uint32_t mask;
  FSEventStreamEventFlags flags;
  ItemType type;
};

// One row per inotify event that becomes a record; the first row whose bit
// is set in an event's mask decides.
inline constexpr MaskRule kMaskRules[] = {
    {IN_Q_OVERFLOW,
     kFSEventStreamEventFlagMustScanSubDirs |
         kFSEventStreamEventFlagKernelDropped,
     ItemType::None},
    {IN_UNMOUNT, kFSEventStreamEventFlagUnmount, ItemType::None},
    {IN_CREATE, kFSEventStreamEventFlagItemCreated, ItemType::Lookup},
    {IN_DELETE, kFSEventStreamEventFlagItemRemoved, ItemType::DirOrFile},
    {IN_MOVED_FROM, kFSEventStreamEventFlagItemRenamed, ItemType::DirOrFile},
    {IN_MOVED_TO, kFSEventStreamEventFlagItemRenamed, ItemType::Lookup},
    {IN_MODIFY, kFSEventStreamEventFlagItemModified, ItemType::DirOrFile},
    {IN_ATTRIB, kFSEventStreamEventFlagItemInodeMetaMod, ItemType::Lookup},
};

// The rule for an event mask, or null when the event makes no record.
const MaskRule* rule_for(std::uint32_t mask) noexcept;

// The type bit of an entry under rule type, looking it up by path when the
// rule says so.
FSEventStreamEventFlags item_type_bit(ItemType type, bool is_dir,
                                      const char* path) noexcept;

// The type bit for a file type as lstat or a directory read gives it.
FSEventStreamEventFlags type_bit_of_mode(unsigned mode) noexcept;

}  // namespace treewatch
