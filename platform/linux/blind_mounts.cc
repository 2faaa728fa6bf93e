#include "platform/linux/blind_mounts.h"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/linux/kernel_text.h"

namespace treewatch {

namespace {

struct BlindFileSystem {
  std::uint64_t magic;  // statfs's f_type
  // The mount table's names; the first is the one told when only the
  // number is known.
  std::array<std::string_view, 3> types;
};

// Every file system whose changes may come from outside this kernel. The
// mount table's name serves for a mount that statfs cannot reach (a dead
// share may hang it); "fuse.NAME" counts as "fuse".
constexpr std::array kBlindFileSystems{
    // FUSE: the daemon may change its store behind the kernel's back
    // (sshfs, rclone, bindfs, gRPC FUSE, GlusterFS); virtiofs, Docker
    // Desktop's and Kata's host share, is FUSE underneath and reports the
    // same number.
    BlindFileSystem{0x65735546, {"fuse", "fuseblk", "virtiofs"}},
    // NFS v2 to v4: other clients write to the server.
    BlindFileSystem{0x6969, {"nfs", "nfs4"}},
    // SMB shares, old and new drivers: the server and its other clients.
    BlindFileSystem{0x517B, {"smbfs"}},
    BlindFileSystem{0xFF534D42, {"cifs"}},
    BlindFileSystem{0xFE534D42, {"smb3", "smb2"}},
    // 9p: WSL2's drvfs (/mnt/c), where the Windows side writes, and QEMU's
    // host shares.
    BlindFileSystem{0x01021997, {"9p"}},
    // Cluster file systems: every other node writes.
    BlindFileSystem{0x00C36400, {"ceph"}},
    BlindFileSystem{0x0BD00BD0, {"lustre"}},
    BlindFileSystem{0x5346414F, {"afs"}},
    BlindFileSystem{0x6B414653, {"afs", "kafs"}},
};

std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto digit = [&](std::size_t at) {
      return at < text.size() && text[at] >= '0' && text[at] <= '7';
    };
    if (text[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) |
                                      ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool below(std::string_view path, std::string_view root) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) &&
         path[root.size()] == '/';
}

}  // namespace

std::string_view blind_file_system(std::uint64_t f_type,
                                   std::string_view mount_type) noexcept {
  const std::string_view base = mount_type.substr(0, mount_type.find('.'));
  for (const BlindFileSystem& fs : kBlindFileSystems) {
    const bool named =
        !base.empty() &&
        std::find(fs.types.begin(), fs.types.end(), base) != fs.types.end();
    if (named) return mount_type;
  }
  for (const BlindFileSystem& fs : kBlindFileSystems) {
    if (fs.magic == f_type) {
      return mount_type.empty() ? fs.types[0] : mount_type;
    }
  }
  return {};
}

std::vector<MountEntry> parse_mount_entries(std::string_view table) {
  std::vector<MountEntry> entries;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // id, parent, device, root, mount point, options, optional fields up to
    // a lone "-", then the type.
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() ||
        dash - fields.begin() < 6 || dash + 1 == fields.end()) {
      continue;
    }
    entries.push_back(
        MountEntry{unescape_octal(fields[4]), unescape_octal(*(dash + 1))});
  }
  return entries;
}

std::vector<MountEntry> read_mount_table() {
  const std::optional<std::string> text =
      read_kernel_text("/proc/self/mountinfo");
  return text ? parse_mount_entries(*text) : std::vector<MountEntry>{};
}

std::vector<std::uint64_t> file_system_numbers(
    const std::vector<std::string>& roots) {
  std::vector<std::uint64_t> numbers;
  for (const std::string& root : roots) {
    struct statfs fs {};
    numbers.push_back(statfs(root.c_str(), &fs) == 0
                          ? static_cast<std::uint64_t>(fs.f_type)
                          : 0);
  }
  return numbers;
}

std::vector<PolledMount> polled_mounts(
    const std::vector<std::string>& roots,
    const std::vector<std::uint64_t>& root_numbers,
    const std::vector<MountEntry>& mounts, bool every_root) {
  std::vector<PolledMount> polled;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const std::string& root = roots[r];
    // The last mount of the table at or above the root is what the root is
    // on; mounts below it come after, each covering its own subtree.
    std::string_view root_type;
    for (const MountEntry& mount : mounts) {
      if (mount.point == root || below(root, mount.point)) {
        root_type = mount.type;
      }
    }
    const std::string_view blind = blind_file_system(
        r < root_numbers.size() ? root_numbers[r] : 0, root_type);
    if (every_root || !blind.empty()) {
      polled.push_back(PolledMount{
          root, root, std::string(blind.empty() ? root_type : blind)});
      continue;
    }
    for (const MountEntry& mount : mounts) {
      if (!below(mount.point, root)) continue;
      const std::string_view type = blind_file_system(0, mount.type);
      if (type.empty()) continue;
      // A blind mount inside another blind one is polled with it.
      const bool covered =
          std::any_of(polled.begin(), polled.end(), [&](const auto& p) {
            return p.root == root && below(mount.point, p.path);
          });
      if (!covered) {
        polled.push_back(PolledMount{mount.point, root, std::string(type)});
      }
    }
  }
  return polled;
}

}  // namespace treewatch
