#include "platform/linux/inotify_flags.h"

#include <sys/stat.h>

namespace treewatch {

const MaskRule* rule_for(std::uint32_t mask) noexcept {
  for (const MaskRule& rule : kMaskRules) {
    if ((mask & rule.mask) != 0) return &rule;
  }
  return nullptr;
}

FSEventStreamEventFlags type_bit_of_mode(unsigned mode) noexcept {
  if (S_ISDIR(mode)) return kFSEventStreamEventFlagItemIsDir;
  if (S_ISLNK(mode)) return kFSEventStreamEventFlagItemIsSymlink;
  // Devices, pipes and sockets are reported as files, as FSEvents does.
  return kFSEventStreamEventFlagItemIsFile;
}

FSEventStreamEventFlags item_type_bit(ItemType type, bool is_dir,
                                      const char* path) noexcept {
  if (type == ItemType::None) return 0;
  if (is_dir) return kFSEventStreamEventFlagItemIsDir;
  if (type == ItemType::Lookup) {
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
      return type_bit_of_mode(st.st_mode);
    }
  }
  return kFSEventStreamEventFlagItemIsFile;
}

}  // namespace treewatch
