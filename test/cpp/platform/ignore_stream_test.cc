// Ignore globs in the Linux stream: what an ignored directory costs (no
// watch) and what it sends (nothing), at the start-up walk, for renames in
// the tree and after the kernel's queue overflowed.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/inotify_limits.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

bool any_record_below(const std::vector<Record>& records,
                      const std::string& dir) {
  for (const Record& r : records) {
    if (r.path == dir || r.path.starts_with(dir + "/")) return true;
  }
  return false;
}

TEST(IgnoreStream, TheStartUpWalkPlacesNoWatchInAnIgnoredDirectory) {
  TempDir root;
  make_dir(root / "node_modules");
  make_dir(root / "node_modules/a");
  make_dir(root / "node_modules/a/b");
  make_dir(root / "src");
  StreamThread stream({root.path()}, {.ignore = {"**/node_modules"}});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  EXPECT_EQ(stream.watches_after_start(), 2U);  // the root and src
}

// A directory renamed between an ignored name and a kept one is watched
// exactly while its name is kept.
TEST(IgnoreStream, RenamesInAndOutOfAnIgnoredNameMoveTheWatches) {
  TempDir root;
  make_dir(root / "lib");
  make_dir(root / "lib/deep");
  make_dir(root / "node_modules");
  make_dir(root / "node_modules/pkg");
  StreamThread stream({root.path()}, {.ignore = {"node_modules"}});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(stream.watches_after_start(), 3U);

  ASSERT_EQ(
      std::rename((root / "node_modules").c_str(), (root / "vendor").c_str()),
      0);
  ASSERT_TRUE(stream.seen().wait_for(root / "vendor", kRenamed | kDir))
      << stream.seen().dump();
  write_file(root / "vendor/pkg/f", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "vendor/pkg/f", kCreated | kFile))
      << stream.seen().dump();

  ASSERT_EQ(
      std::rename((root / "lib").c_str(), (root / "node_modules").c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "lib", kRenamed | kDir))
      << stream.seen().dump();
  write_file(root / "node_modules/deep/g", "x");
  write_file(root / "last", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "last", kCreated | kFile))
      << stream.seen().dump();
  EXPECT_FALSE(any_record_below(stream.seen().records(), root / "node_modules"))
      << stream.seen().dump();
  EXPECT_EQ(stream.watches_now(), 3U);  // the root, vendor and vendor/pkg
}

long queued_event_limit() { return inotify_queue_limit(); }

// The resync after an overflow walks the whole tree again: what it finds
// in an ignored place is not watched either.
TEST(IgnoreStream, TheResyncAfterAnOverflowKeepsIgnoring) {
  const long limit = queued_event_limit();
  if (limit <= 0 || limit > 200000) {
    GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit
                 << "; overflowing it would take too long";
  }
  TempDir root;
  StreamThread stream({root.path()},
                      {.hold_before_run = true, .ignore = {"**/node_modules"}});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (long i = 0; i <= limit + 10; ++i) {
    write_file(root / std::to_string(i), "");
  }
  make_dir(root / "new");
  make_dir(root / "new/node_modules");
  make_dir(root / "new/node_modules/x");
  make_dir(root / "new/src");
  stream.release();
  ASSERT_TRUE(stream.seen().wait_for(root.path(),
                                     kFSEventStreamEventFlagMustScanSubDirs |
                                         kFSEventStreamEventFlagKernelDropped))
      << stream.seen().dump();
  write_file(root / "new/node_modules/x/f", "x");
  write_file(root / "new/src/f", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "new/src/f", kCreated | kFile))
      << stream.seen().dump();
  EXPECT_FALSE(
      any_record_below(stream.seen().records(), root / "new/node_modules"));
  EXPECT_EQ(stream.watches_now(), 3U);  // the root, new and new/src
}

}  // namespace
}  // namespace treewatch::test
