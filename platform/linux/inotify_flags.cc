#include "platform/linux/inotify_flags.h"

#include <fcntl.h>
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

FSEventStreamEventFlags item_type_bit(ItemType type, bool is_dir, int dir_fd,
                                      const char* name) noexcept {
  if (type == ItemType::None) return 0;
  if (is_dir) return kFSEventStreamEventFlagItemIsDir;
  if (type == ItemType::DirOrFile) return kFSEventStreamEventFlagItemIsFile;
  // Relative to the directory itself: a path through it may by now lead
  // through a link that replaced the directory or one above it.
  struct stat st {};
  if (dir_fd < 0 || ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  // A directory there now came after the entry the event speaks of.
  return S_ISDIR(st.st_mode) ? 0 : type_bit_of_mode(st.st_mode);
}

}  // namespace treewatch
