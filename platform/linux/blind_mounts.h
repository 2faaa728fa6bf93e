#pragma once

// File systems whose changes made elsewhere raise no inotify event: the
// kernel sees only what passes through its own VFS, so a write by a file
// server's other clients, a FUSE daemon to its backing store, or the host
// of a virtual machine goes unseen. What lives on them must be polled.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace treewatch {

// The name to tell users for a blind file system, from statfs's f_type and
// the type a mount table gives (may be empty), or an empty view for a file
// system whose changes inotify sees.
std::string_view blind_file_system(std::uint64_t f_type,
                                   std::string_view mount_type) noexcept;

struct MountEntry {
  std::string point;  // octal escapes undone
  std::string type;   // "fuse.sshfs", "nfs4", ...
};

// The mounts of a mount table's text (/proc/self/mountinfo), in its order.
// Lines that do not have the table's form are skipped.
std::vector<MountEntry> parse_mount_entries(std::string_view table);

// The process's mount table, parsed; empty when it cannot be read.
std::vector<MountEntry> read_mount_table();

// The parts of a watched tree to poll: the root itself when it is on a
// blind file system, and each blind mount below it.
struct PolledMount {
  std::string path;  // the mount point, or the root
  std::string root;  // the watched root it lies under
  std::string type;  // for people
};

// statfs's f_type for each root, 0 where it cannot be had. A share that does
// not answer blocks this call, so it is made once, when the watch starts.
std::vector<std::uint64_t> file_system_numbers(
    const std::vector<std::string>& roots);

// Which of roots (absolute, without a trailing '/') and which mounts below
// them are to be polled; with every_root, each root is polled whatever it is
// on (and the mounts below it with it). From the numbers of the roots' file
// systems and the mount table given; it touches no file system.
std::vector<PolledMount> polled_mounts(
    const std::vector<std::string>& roots,
    const std::vector<std::uint64_t>& root_numbers,
    const std::vector<MountEntry>& mounts, bool every_root);

}  // namespace treewatch
