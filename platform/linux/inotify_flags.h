#pragma once

// How an inotify event mask becomes an FSEvents flag word.
#include <sys/inotify.h>

#include <cstdint>

#include "platform/common/core_services.h"

namespace treewatch {

// How the item-type bit of a record is found.
enum class ItemType : std::uint8_t {
  None,       // the record carries no type bit
  DirOrFile,  // IsDir with IN_ISDIR, else IsFile (the entry may be gone)
  Lookup,     // IsDir with IN_ISDIR, else ask the file system: IsSymlink or
              // IsFile, and no bit when the entry is already gone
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

// The type bit of entry name of the directory open as dir_fd (-1 when it
// could not be opened) under rule type, read without following a link when
// the rule says so; no bit when the type cannot be told.
FSEventStreamEventFlags item_type_bit(ItemType type, bool is_dir, int dir_fd,
                                      const char* name) noexcept;

// The type bit for a file type as lstat or a directory read gives it.
FSEventStreamEventFlags type_bit_of_mode(unsigned mode) noexcept;

}  // namespace treewatch
