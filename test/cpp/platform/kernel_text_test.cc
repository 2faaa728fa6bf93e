// The kernel's own text, read back: files captured from /proc on a real
// kernel (tools/capture-kernel-output.sh makes them again), and the live
// /proc of this process.
#include "platform/linux/kernel_text.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/blind_mounts.h"
#include "platform/linux/mount_monitor.h"
#include "platform/unique_handle.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

// A file missing reads as a text that no parser takes.
std::string captured(const std::string& name) {
  return read_kernel_text(std::string(TREEWATCH_KERNEL_OUTPUT) + "/" + name)
      .value_or("missing: " + name);
}

// The capture kept these watches of 300 and removed the rest; the mask of
// watch i was chosen by i % 4.
constexpr std::uint32_t kAnchorLike = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;
constexpr std::uint32_t kDirLike =
    kAnchorLike | IN_MODIFY | IN_ATTRIB | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileLike =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONESHOT;
std::uint32_t captured_mask(int wd) {
  switch (wd % 4) {
    case 0:
      return kAnchorLike;
    case 1:
      return kDirLike;
    case 2:
      return kFileLike;
    default:
      return IN_ALL_EVENTS;
  }
}

TEST(InotifyFdinfo, WatchNumbersAreReadAsTheHexTheKernelWrites) {
  const auto watches =
      parse_inotify_fdinfo(captured("inotify_fdinfo_watches.txt"));
  ASSERT_TRUE(watches.has_value());
  // Listed newest first.
  const std::vector<int> kept = {300, 257, 256, 255, 26, 16, 15, 10, 9, 1};
  std::vector<InotifyWatchInfo> want;
  for (int wd : kept) want.push_back({wd, captured_mask(wd)});
  EXPECT_EQ(*watches, want);
}

TEST(InotifyFdinfo, AnInstanceWithoutWatchesListsNone) {
  const auto watches =
      parse_inotify_fdinfo(captured("inotify_fdinfo_empty.txt"));
  ASSERT_TRUE(watches.has_value());
  EXPECT_TRUE(watches->empty());
}

struct FdinfoCase {
  const char* name;
  const char* text;
};
class FdinfoRefused : public ::testing::TestWithParam<FdinfoCase> {};
TEST_P(FdinfoRefused, AWatchLineThatCannotBeReadRefusesTheWholeList) {
  EXPECT_FALSE(parse_inotify_fdinfo(GetParam().text).has_value());
}
INSTANTIATE_TEST_SUITE_P(
    Lines, FdinfoRefused,
    ::testing::Values(
        FdinfoCase{"no_wd", "pos:\t0\ninotify ino:a sdev:1 mask:fc0\n"},
        FdinfoCase{"no_mask", "inotify wd:1 ino:a sdev:1\n"},
        FdinfoCase{"wd_not_hex", "inotify wd:1g ino:a sdev:1 mask:fc0\n"},
        FdinfoCase{"wd_empty", "inotify wd: ino:a sdev:1 mask:fc0\n"},
        FdinfoCase{"wd_negative", "inotify wd:-1 ino:a sdev:1 mask:fc0\n"},
        FdinfoCase{"mask_too_wide",
                   "inotify wd:1 ino:a sdev:1 mask:100000000\n"},
        FdinfoCase{"wd_too_wide", "inotify wd:80000000 ino:a mask:fc0\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// This process's own instance, read back while it holds watches numbered
// far past 9 and 0xf, with gaps where some were removed.
TEST(InotifyFdinfo, TheLiveListIsTheWatchesThisProcessHolds) {
  TempDir dir;
  const UniqueFd fd(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(fd);
  std::map<int, std::uint32_t> want;
  for (int i = 0; i < 300; ++i) {
    const std::string sub = dir / std::string("d").append(std::to_string(i));
    make_dir(sub);
    const std::uint32_t mask = i % 2 == 0 ? kAnchorLike : kDirLike;
    const int wd = inotify_add_watch(fd.get(), sub.c_str(), mask);
    ASSERT_GE(wd, 0);
    want[wd] = mask;
  }
  for (int wd = 1; wd < 300; wd += 7) {
    ASSERT_EQ(inotify_rm_watch(fd.get(), wd), 0);
    want.erase(wd);
  }
  const auto text =
      read_kernel_text("/proc/self/fdinfo/" + std::to_string(fd.get()));
  ASSERT_TRUE(text.has_value());
  const auto watches = parse_inotify_fdinfo(*text);
  ASSERT_TRUE(watches.has_value()) << *text;
  std::map<int, std::uint32_t> got;
  for (const InotifyWatchInfo& w : *watches) got[w.wd] = w.mask;
  EXPECT_EQ(got, want);
}

struct NumberCase {
  const char* name;
  std::string text;
  std::optional<long> want;
};
class SysctlNumber : public ::testing::TestWithParam<NumberCase> {};
TEST_P(SysctlNumber, ReadsOnlyALineOfDecimalDigits) {
  EXPECT_EQ(parse_sysctl_number(GetParam().text), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Texts, SysctlNumber,
    ::testing::Values(
        NumberCase{"queued_events", captured("max_queued_events.txt"), 16384},
        NumberCase{"namespace_watches_300",
                   captured("max_inotify_watches_300.txt"), 300},
        NumberCase{"namespace_instances_0",
                   captured("max_inotify_instances_0.txt"), 0},
        NumberCase{"negative", "-1\n", -1},
        NumberCase{"empty", "", std::nullopt},
        NumberCase{"no_line_feed", "300", std::nullopt},
        NumberCase{"two_numbers", "300\t400\n", std::nullopt},
        NumberCase{"hex", "0x10\n", std::nullopt},
        NumberCase{"words", "many\n", std::nullopt},
        NumberCase{"too_large", "99999999999999999999\n", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SysctlNumber, TheLiveQueueLimitIsANumber) {
  const auto text = read_kernel_text("/proc/sys/fs/inotify/max_queued_events");
  ASSERT_TRUE(text.has_value());
  const std::optional<long> value = parse_sysctl_number(*text);
  ASSERT_TRUE(value.has_value()) << *text;
  EXPECT_GT(*value, 0);
}

// Captured in a mount namespace: mount points with a space, a tab, a
// backslash and a line feed, two mounts stacked at one point, a bind mount
// of a subdirectory, and the optional fields shared:, master: before "-".
TEST(MountTable, TheKernelsEscapesAndOptionalFieldsAreRead) {
  const std::string table = captured("mountinfo_escapes.txt");
  const std::map<std::string, int> points = parse_mount_points(table);
  const std::string base = "/tmp/treewatch-capture/t";
  const std::map<std::string, int> want_here = {
      {base, 1},
      {base + "/a b", 2},
      {base + "/tab\tx", 1},
      {base + "/back\\slash", 1},
      {base + "/nl\nline", 1},
      {base + "/bind target", 1},
      {base + "/slave", 1},
  };
  std::map<std::string, int> here;
  for (const auto& [point, count] : points) {
    if (point.starts_with(base)) here[point] = count;
  }
  EXPECT_EQ(here, want_here);
  EXPECT_EQ(points.at("/"), 1);
  EXPECT_EQ(points.at("/dev/pts"), 2);
  int mounts = 0;
  for (const auto& [point, count] : points) mounts += count;
  // One a line: the escaped line feed ends none.
  EXPECT_EQ(mounts, std::count(table.begin(), table.end(), '\n'));
}

// The same lines with their types: the field after the lone "-", however
// many optional fields come before it.
TEST(MountTable, EveryCapturedLineGivesItsPointAndType) {
  const std::string table = captured("mountinfo_escapes.txt");
  const std::vector<MountEntry> entries = parse_mount_entries(table);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(entries.size()),
            std::count(table.begin(), table.end(), '\n'));
  const std::string base = "/tmp/treewatch-capture/t";
  std::vector<MountEntry> here;
  for (const MountEntry& e : entries) {
    if (e.point.starts_with(base)) here.push_back(e);
  }
  const std::vector<std::string> want = {base,
                                         base + "/a b",
                                         base + "/a b",
                                         base + "/tab\tx",
                                         base + "/back\\slash",
                                         base + "/nl\nline",
                                         base + "/bind target",
                                         base + "/slave"};
  ASSERT_EQ(here.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(here[i].point, want[i]);
    EXPECT_EQ(here[i].type, "tmpfs") << here[i].point;
  }
}

TEST(MountTable, TheLiveTableHoldsTheRootAndProc) {
  const auto text = read_kernel_text("/proc/self/mountinfo");
  ASSERT_TRUE(text.has_value());
  const std::map<std::string, int> points = parse_mount_points(*text);
  EXPECT_GE(points.count("/"), 1U);
  EXPECT_GE(points.count("/proc"), 1U);
}

}  // namespace
}  // namespace treewatch::test

namespace treewatch::test {
namespace {

// What a descriptor number names now, or empty when it is closed.
std::string fd_target(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

}  // namespace

// The monitors of a process hold one open of the table between them, as
// its change is reported to one poll of an open file only; the one that
// sees it wakes them all, and the last to go closes it.
TEST(MountMonitor, MonitorsShareOneOpenOfTheTableAndAreAllWoken) {
  auto first = std::make_unique<MountMonitor>();
  auto second = std::make_unique<MountMonitor>();
  ASSERT_TRUE(first->open());
  ASSERT_TRUE(second->open());
  const int fd = first->fd();
  EXPECT_EQ(second->fd(), fd);
  EXPECT_NE(fd_target(fd).find("mountinfo"), std::string::npos)
      << fd_target(fd);
  int woken_first = 0;
  int woken_second = 0;
  first->set_wake([&] { ++woken_first; });
  second->set_wake([&] { ++woken_second; });
  mount_table_changed();
  EXPECT_EQ(woken_first, 1);
  EXPECT_EQ(woken_second, 1);
  // Nothing changed in between: neither reads a mount.
  EXPECT_TRUE(first->read().mounted.empty());
  EXPECT_TRUE(first->read().unmounted.empty());
  second->set_wake({});
  mount_table_changed();
  EXPECT_EQ(woken_first, 2);
  EXPECT_EQ(woken_second, 1);
  first.reset();
  EXPECT_NE(fd_target(fd).find("mountinfo"), std::string::npos)
      << "closed while a monitor still holds it";
  mount_table_changed();
  EXPECT_EQ(woken_first, 2);
  second.reset();
  EXPECT_EQ(fd_target(fd).find("mountinfo"), std::string::npos)
      << fd_target(fd);
}

// A forked child polls an open of the table of its own: were it to share
// the parent's, its poll would use up the change the parent must see. The
// child mounts and the parent unmounts, after its poll, so that the one
// change is the mount.
TEST(MountMonitor, AForkedChildLeavesTheParentsChangeToTheParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  MountMonitor parent;
  ASSERT_TRUE(parent.open());
  const pid_t pid = fork();
  if (pid == 0) {
    MountMonitor child;
    if (!child.open()) _exit(2);
    if (::mount("none", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) {
      _exit(3);
    }
    pollfd own{child.fd(), POLLPRI, 0};
    const bool seen = ::poll(&own, 1, 5000) == 1;
    _exit(seen && child.read().mounted.size() == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot mount a tmpfs here";
  pollfd shared{parent.fd(), POLLPRI, 0};
  const int ready = ::poll(&shared, 1, 0);
  const bool mounted = parent.read().mounted.size() == 1;
  if (mounted) {
    EXPECT_EQ(::umount(dir.path().c_str()), 0);
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(ready, 1);
  EXPECT_NE(shared.revents & POLLPRI, 0);
}

}  // namespace treewatch::test
