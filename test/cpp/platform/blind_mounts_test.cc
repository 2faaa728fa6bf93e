#include "platform/linux/blind_mounts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace treewatch {
namespace {

// Lines as this kernel wrote them: a bindfs mount at a path with spaces, a
// mount with an optional propagation field, and others of the usual kinds.
constexpr const char* kTable =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "47 46 254:0 / / rw,relatime shared:1 - ext4 /dev/vda "
    "rw,discard,resuid=65534,resgid=65534\n"
    "46 28 0:41 / /tmp/lead\\040sp/mnt\\040x rw,nosuid,nodev,relatime - "
    "fuse.bindfs bindfs rw,user_id=0,group_id=0,default_permissions\n"
    "67 47 0:41 / /tmp/lead\\040sp/src rw,relatime shared:21 - tmpfs none "
    "rw\n"
    "not a mount line\n"
    "46 28 0:41 / /tmp/cut rw,nosuid -\n";

TEST(MountTable, KernelLinesGiveTheirPointsAndTypes) {
  const std::vector<MountEntry> entries = parse_mount_entries(kTable);
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].point, "/proc");
  EXPECT_EQ(entries[0].type, "proc");
  EXPECT_EQ(entries[1].point, "/");
  EXPECT_EQ(entries[1].type, "ext4");
  EXPECT_EQ(entries[2].point, "/tmp/lead sp/mnt x");
  EXPECT_EQ(entries[2].type, "fuse.bindfs");
  EXPECT_EQ(entries[3].point, "/tmp/lead sp/src");
  EXPECT_EQ(entries[3].type, "tmpfs");
}

TEST(MountTable, ThisProcessTableHasItsRoot) {
  const std::vector<MountEntry> entries = read_mount_table();
  bool root = false;
  for (const MountEntry& e : entries) root = root || e.point == "/";
  EXPECT_TRUE(root);
}

struct BlindCase {
  const char* name;
  std::uint64_t f_type;
  const char* mount_type;
  const char* want;  // empty: inotify sees its changes
};

class Blindness : public ::testing::TestWithParam<BlindCase> {};

TEST_P(Blindness, FromTheTypeNumberOrName) {
  const BlindCase& c = GetParam();
  EXPECT_EQ(std::string(blind_file_system(c.f_type, c.mount_type)), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Blindness,
    ::testing::Values(
        BlindCase{"bindfs", 0x65735546, "fuse.bindfs", "fuse.bindfs"},
        BlindCase{"sshfs_by_name", 0, "fuse.sshfs", "fuse.sshfs"},
        BlindCase{"fuse_number_only", 0x65735546, "", "fuse"},
        BlindCase{"virtiofs", 0x65735546, "virtiofs", "virtiofs"},
        BlindCase{"nfs4", 0x6969, "nfs4", "nfs4"},
        BlindCase{"cifs", 0xFF534D42, "", "cifs"},
        BlindCase{"smb3", 0xFE534D42, "smb3", "smb3"},
        BlindCase{"wsl_drvfs", 0x01021997, "9p", "9p"},
        BlindCase{"ceph", 0x00C36400, "ceph", "ceph"},
        BlindCase{"glusterfs", 0x65735546, "fuse.glusterfs", "fuse.glusterfs"},
        BlindCase{"lustre", 0x0BD00BD0, "lustre", "lustre"},
        BlindCase{"afs", 0x6B414653, "afs", "afs"},
        BlindCase{"ext4", 0xEF53, "ext4", ""},
        BlindCase{"tmpfs", 0x01021994, "tmpfs", ""},
        BlindCase{"fusectl_is_local", 0x65735543, "fusectl", ""},
        BlindCase{"overlay", 0x794C7630, "overlay", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PolledMounts, ALocalRootPollsOnlyTheBlindMountsBelowIt) {
  const std::vector<MountEntry> table = {
      {"/", "ext4"},
      {"/tmp", "tmpfs"},
      {"/tmp/w/share", "fuse.sshfs"},
      {"/tmp/w/share/deeper", "nfs4"},
      {"/tmp/w/local", "tmpfs"},
      {"/tmp/other", "nfs"},
      {"/tmp/wx", "cifs"},
  };
  const std::vector<PolledMount> polled =
      polled_mounts({"/tmp/w"}, {0xEF53}, table, false);
  ASSERT_EQ(polled.size(), 1U);
  EXPECT_EQ(polled[0].path, "/tmp/w/share");
  EXPECT_EQ(polled[0].root, "/tmp/w");
  EXPECT_EQ(polled[0].type, "fuse.sshfs");
}

TEST(PolledMounts, EveryRootIsPolledWhenAskedToBe) {
  const std::vector<MountEntry> table = {{"/", "ext4"}, {"/tmp", "tmpfs"}};
  const std::vector<PolledMount> polled =
      polled_mounts({"/tmp/w", "/tmp/v"}, {}, table, true);
  ASSERT_EQ(polled.size(), 2U);
  EXPECT_EQ(polled[0].path, "/tmp/w");
  EXPECT_EQ(polled[0].type, "tmpfs");
  EXPECT_EQ(polled[1].path, "/tmp/v");
}

}  // namespace
}  // namespace treewatch
