// The event stream on real directories: what each kind of change reports,
// and how the watch follows the tree as it changes.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "platform/linux/inotify_limits.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

constexpr FSEventStreamEventFlags kTypeBits = kFile | kDir | kLink;

using Paths = std::vector<std::pair<std::string, FSEventStreamEventFlags>>;

// Two real directories: the watched one and one outside it.
struct Dirs {
  std::string root;
  std::string outside;
};

struct ChangeCase {
  const char* name;
  std::function<void(const Dirs&)> before;  // made before the stream starts
  std::function<void(const Dirs&)> change;
  // Expected records, by path relative to the root, in order; each record
  // must carry these bits and no other type bit.
  Paths want;
};

void nothing(const Dirs&) {}

class Change : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Change, IsReportedWithItsTypeBit) {
  const ChangeCase& c = GetParam();
  TempDir root;
  TempDir outside;
  const Dirs dirs{root.path(), outside.path()};
  c.before(dirs);
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  c.change(dirs);
  Paths want;
  for (const auto& [rel, flags] : c.want) {
    want.emplace_back(root / rel, flags);
  }
  ASSERT_TRUE(stream.seen().wait_for_sequence(want)) << stream.seen().dump();
  // The type bit is the only one of its kind on each matching record.
  for (const auto& [path, flags] : want) {
    const auto all = stream.seen().records();
    const std::size_t i = Collector::index_of(all, path, flags, 0);
    EXPECT_EQ(all[i].flags & kTypeBits, flags & kTypeBits)
        << path << " " << flag_names(all[i].flags);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Change,
    ::testing::Values(
        ChangeCase{"file_created",
                   nothing,
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   {{"f", kCreated | kFile}}},
        ChangeCase{"directory_created",
                   nothing,
                   [](const Dirs& d) { make_dir(d.root + "/d"); },
                   {{"d", kCreated | kDir}}},
        ChangeCase{"symlink_created",
                   nothing,
                   [](const Dirs& d) {
                     ASSERT_EQ(symlink("target", (d.root + "/l").c_str()), 0);
                   },
                   {{"l", kCreated | kLink}}},
        ChangeCase{"file_removed",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) { unlink((d.root + "/f").c_str()); },
                   {{"f", kRemoved | kFile}}},
        ChangeCase{"directory_removed",
                   [](const Dirs& d) { make_dir(d.root + "/d"); },
                   [](const Dirs& d) { rmdir((d.root + "/d").c_str()); },
                   {{"d", kRemoved | kDir}}},
        ChangeCase{"symlink_removed",
                   [](const Dirs& d) {
                     ASSERT_EQ(symlink("target", (d.root + "/l").c_str()), 0);
                   },
                   [](const Dirs& d) { unlink((d.root + "/l").c_str()); },
                   {{"l", kRemoved | kLink}}},
        ChangeCase{"symlink_moved_out",
                   [](const Dirs& d) {
                     ASSERT_EQ(symlink("target", (d.root + "/l").c_str()), 0);
                   },
                   [](const Dirs& d) {
                     rename((d.root + "/l").c_str(),
                            (d.outside + "/l").c_str());
                   },
                   {{"l", kRenamed | kLink}}},
        ChangeCase{"file_written",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) {
                     write_file(d.root + "/f", "more", O_WRONLY | O_APPEND);
                   },
                   {{"f", kModified | kFile}}},
        ChangeCase{"file_permissions",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) { chmod((d.root + "/f").c_str(), 0600); },
                   {{"f", kMeta | kFile}}},
        ChangeCase{"directory_permissions",
                   [](const Dirs& d) { make_dir(d.root + "/d"); },
                   [](const Dirs& d) { chmod((d.root + "/d").c_str(), 0700); },
                   {{"d", kMeta | kDir}}},
        ChangeCase{"file_times",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) {
                     const timeval times[2] = {{1000, 0}, {2000, 0}};
                     utimes((d.root + "/f").c_str(), times);
                   },
                   {{"f", kMeta | kFile}}},
        ChangeCase{"hard_link_created",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) {
                     ASSERT_EQ(
                         link((d.root + "/f").c_str(), (d.root + "/g").c_str()),
                         0);
                   },
                   {{"g", kCreated | kFile}}},
        ChangeCase{"file_extended_attribute",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) {
                     ASSERT_EQ(setxattr((d.root + "/f").c_str(), "user.tw", "1",
                                        1, 0),
                               0)
                         << "the file system must take user attributes";
                   },
                   {{"f", kMeta | kFile}}},
        ChangeCase{"file_renamed",
                   [](const Dirs& d) { write_file(d.root + "/a", "x"); },
                   [](const Dirs& d) {
                     rename((d.root + "/a").c_str(), (d.root + "/b").c_str());
                   },
                   {{"a", kRenamed | kFile}, {"b", kRenamed | kFile}}},
        ChangeCase{"symlink_renamed",
                   [](const Dirs& d) {
                     ASSERT_EQ(symlink("target", (d.root + "/a").c_str()), 0);
                   },
                   [](const Dirs& d) {
                     rename((d.root + "/a").c_str(), (d.root + "/b").c_str());
                   },
                   {{"a", kRenamed | kLink}, {"b", kRenamed | kLink}}},
        ChangeCase{"directory_renamed",
                   [](const Dirs& d) { make_dir(d.root + "/a"); },
                   [](const Dirs& d) {
                     rename((d.root + "/a").c_str(), (d.root + "/b").c_str());
                   },
                   {{"a", kRenamed | kDir}, {"b", kRenamed | kDir}}},
        ChangeCase{"file_moved_between_directories",
                   [](const Dirs& d) {
                     make_dir(d.root + "/x");
                     make_dir(d.root + "/y");
                     write_file(d.root + "/x/f", "1");
                   },
                   [](const Dirs& d) {
                     rename((d.root + "/x/f").c_str(),
                            (d.root + "/y/f").c_str());
                   },
                   {{"x/f", kRenamed | kFile}, {"y/f", kRenamed | kFile}}},
        ChangeCase{"file_moved_in",
                   [](const Dirs& d) { write_file(d.outside + "/f", "x"); },
                   [](const Dirs& d) {
                     rename((d.outside + "/f").c_str(),
                            (d.root + "/f").c_str());
                   },
                   {{"f", kRenamed | kFile}}},
        ChangeCase{"file_moved_out",
                   [](const Dirs& d) { write_file(d.root + "/f", "x"); },
                   [](const Dirs& d) {
                     rename((d.root + "/f").c_str(),
                            (d.outside + "/f").c_str());
                   },
                   {{"f", kRenamed | kFile}}},
        ChangeCase{"change_deep_in_tree_from_start",
                   [](const Dirs& d) {
                     make_dir(d.root + "/a");
                     make_dir(d.root + "/a/b");
                     make_dir(d.root + "/a/b/c");
                   },
                   [](const Dirs& d) { write_file(d.root + "/a/b/c/f", "x"); },
                   {{"a/b/c/f", kCreated | kFile}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Stream, OwnershipChangeIsMetadata) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir root;
  write_file(root / "f", "x");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(chown((root / "f").c_str(), 12345, 12345), 0);
  EXPECT_TRUE(stream.seen().wait_for(root / "f", kMeta | kFile))
      << stream.seen().dump();
}

// The kernel tells of a link count change only to a watch on the file
// itself, so it is seen for a watched file path.
TEST(Stream, LinkCountOfAWatchedFileIsMetadata) {
  TempDir parent;
  write_file(parent / "f", "x");
  StreamThread stream({parent / "f"});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(link((parent / "f").c_str(), (parent / "g").c_str()), 0);
  EXPECT_TRUE(stream.seen().wait_for(parent / "f", kMeta | kFile))
      << stream.seen().dump();
}

TEST(Stream, RecordsComeOnTheLoopThreadWithIncreasingIds) {
  TempDir root;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < 50; ++i)
    write_file(root / (std::string("f").append(std::to_string(i))), "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "f49", kCreated))
      << stream.seen().dump();
  const auto all = stream.seen().records();
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1].id, all[i].id);
  }
  for (const Record& r : all) {
    EXPECT_EQ(r.path.rfind(root.path() + "/", 0), 0u) << r.path;
  }
  EXPECT_TRUE(stream.all_callbacks_on_loop_thread());
}

// A directory made and filled at once is scanned when its watch is in
// place, so nothing made before that is lost.
TEST(Stream, NewDirectoriesAreScannedInATightLoop) {
  TempDir root;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  Paths want;
  for (int i = 0; i < 100; ++i) {
    const std::string top = root / (std::string("t").append(std::to_string(i)));
    make_dir(top);
    make_dir(top + "/b");
    make_dir(top + "/b/c");
    write_file(top + "/b/c/f", "x");
    want.emplace_back(top + "/b/c/f", kCreated | kFile);
  }
  EXPECT_TRUE(stream.seen().wait_until([&](const std::vector<Record>& all) {
    for (const auto& [path, flags] : want) {
      if (Collector::index_of(all, path, flags, 0) == all.size()) return false;
    }
    return true;
  })) << stream.seen().dump();
}

TEST(Stream, RenamedDirectoryReportsUnderItsNewName) {
  TempDir root;
  make_dir(root / "old");
  make_dir(root / "old/sub");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(rename((root / "old").c_str(), (root / "new").c_str()), 0);
  write_file(root / "new/sub/f", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "new/sub/f", kCreated | kFile))
      << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_NE(r.path.rfind(root / "old/", 0), 0u) << r.path;
  }
}

TEST(Stream, DirectoryMovedInIsWatchedWithoutReportingItsContents) {
  TempDir root;
  TempDir outside;
  make_dir(outside / "d");
  make_dir(outside / "d/sub");
  write_file(outside / "d/sub/old", "x");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(rename((outside / "d").c_str(), (root / "d").c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "d", kRenamed | kDir))
      << stream.seen().dump();
  write_file(root / "d/sub/new", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "d/sub/new", kCreated | kFile))
      << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_NE(r.path, root / "d/sub/old") << flag_names(r.flags);
  }
}

TEST(Stream, DirectoryMovedOutIsNoLongerWatched) {
  TempDir root;
  TempDir outside;
  make_dir(root / "d");
  make_dir(root / "d/sub");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  const std::size_t watched = stream.watches_after_start();
  ASSERT_EQ(rename((root / "d").c_str(), (outside / "d").c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "d", kRenamed | kDir))
      << stream.seen().dump();
  write_file(outside / "d/inside", "x");
  write_file(outside / "d/sub/inside", "x");
  // Changes reach the callback in the order they were made, so once a
  // later change inside the tree is seen, the earlier ones never will be.
  write_file(root / "sentinel", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel", kCreated))
      << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_EQ(r.path.find("inside"), std::string::npos) << r.path;
  }
  // By the next read after the move, its watches are gone; a record
  // written after the sentinel was seen comes in a later read.
  write_file(root / "sentinel2", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel2", kCreated))
      << stream.seen().dump();
  EXPECT_EQ(stream.watches_now(), watched - 2);
}

TEST(Stream, WatchedRootDeletedAndMadeAgain) {
  TempDir parent;
  const std::string root = parent / "w";
  make_dir(root);
  make_dir(root + "/sub");
  write_file(root + "/sub/f", "x");
  StreamThread stream({root});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  TempDir::remove_tree(root);
  ASSERT_TRUE(stream.seen().wait_for(root, kRemoved | kDir))
      << stream.seen().dump();
  make_dir(root);
  write_file(root + "/again", "x");
  EXPECT_TRUE(stream.seen().wait_for_sequence(
      {{root, kCreated | kDir}, {root + "/again", kCreated | kFile}}))
      << stream.seen().dump();
  write_file(root + "/later", "x");
  EXPECT_TRUE(stream.seen().wait_for(root + "/later", kCreated | kFile))
      << stream.seen().dump();
}

TEST(Stream, MissingAncestorsOfTheRootMadeLater) {
  TempDir parent;
  const std::string root = parent / "a/b/w";
  StreamThread stream({root});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  make_dir(parent / "a");
  make_dir(parent / "a/b");
  make_dir(root);
  write_file(root + "/f", "x");
  EXPECT_TRUE(stream.seen().wait_for(root + "/f", kCreated | kFile))
      << stream.seen().dump();
}

TEST(Stream, FileRootSurvivesAnAtomicSave) {
  TempDir parent;
  const std::string file = parent / "doc.txt";
  write_file(file, "one");
  StreamThread stream({file});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  write_file(file, "two", O_WRONLY | O_APPEND);
  ASSERT_TRUE(stream.seen().wait_for(file, kModified | kFile))
      << stream.seen().dump();
  // An editor's save: a new file beside it, renamed over it.
  write_file(parent / "doc.txt.tmp", "three");
  ASSERT_EQ(rename((parent / "doc.txt.tmp").c_str(), file.c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(file, kRenamed | kFile))
      << stream.seen().dump();
  const std::size_t before = stream.seen().records().size();
  write_file(file, "four", O_WRONLY | O_APPEND);
  EXPECT_TRUE(stream.seen().wait_until([&](const std::vector<Record>& all) {
    return Collector::index_of(all, file, kModified | kFile, before) <
           all.size();
  })) << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_EQ(r.path, file);
  }
}

TEST(Stream, SymlinkLoopsAreReportedNotFollowed) {
  TempDir root;
  make_dir(root / "d");
  ASSERT_EQ(symlink(".", (root / "self").c_str()), 0);
  ASSERT_EQ(symlink("..", (root / "d/up").c_str()), 0);
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  EXPECT_EQ(stream.watches_after_start(), 2u);  // the root and d
  ASSERT_EQ(symlink("../..", (root / "d/loop").c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "d/loop", kCreated | kLink))
      << stream.seen().dump();
  write_file(root / "d/f", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "d/f", kCreated | kFile))
      << stream.seen().dump();
  EXPECT_EQ(stream.watches_now(), 2u);
}

TEST(Stream, DuplicateAndNestedPathsReportOnce) {
  TempDir root;
  make_dir(root / "sub");
  StreamThread stream(
      {root.path(), root.path(), root / "sub", root.path() + "/"});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  write_file(root / "sub/f", "x");
  write_file(root / "sentinel", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel", kCreated))
      << stream.seen().dump();
  int created = 0;
  for (const Record& r : stream.seen().records()) {
    if (r.path == root / "sub/f" && (r.flags & kCreated) != 0) ++created;
  }
  EXPECT_EQ(created, 1) << stream.seen().dump();
}

TEST(Stream, TwoSeparatePathsAreBothWatched) {
  TempDir a;
  TempDir b;
  StreamThread stream({a.path(), b.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  write_file(a / "f", "x");
  write_file(b / "g", "x");
  EXPECT_TRUE(stream.seen().wait_for(a / "f", kCreated | kFile))
      << stream.seen().dump();
  EXPECT_TRUE(stream.seen().wait_for(b / "g", kCreated | kFile))
      << stream.seen().dump();
}

long queued_event_limit() { return inotify_queue_limit(); }

// Changes made while the loop does not read pile up in the kernel's queue
// until it overflows; the stream then says so and watches what was made
// meanwhile.
TEST(Stream, OverflowIsReportedAndFollowedByAResync) {
  const long limit = queued_event_limit();
  if (limit <= 0 || limit > 200000) {
    GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit
                 << "; overflowing it would take too long";
  }
  TempDir root;
  StreamThread stream({root.path()}, {.hold_before_run = true});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (long i = 0; i <= limit + 10; ++i) {
    write_file(root / std::string("f").append(std::to_string(i)), "");
  }
  make_dir(root / "made_meanwhile");
  stream.release();
  ASSERT_TRUE(stream.seen().wait_for(root.path(),
                                     kFSEventStreamEventFlagMustScanSubDirs |
                                         kFSEventStreamEventFlagKernelDropped))
      << stream.seen().dump();
  write_file(root / "made_meanwhile/f", "x");
  EXPECT_TRUE(
      stream.seen().wait_for(root / "made_meanwhile/f", kCreated | kFile));
}

// A tmpfs mounted for one test, unmounted at the end if still mounted.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string at) : at_(std::move(at)) {
    mounted_ = mount("none", at_.c_str(), "tmpfs", 0, nullptr) == 0;
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }
  bool unmount() {
    mounted_ = umount(at_.c_str()) != 0;
    return !mounted_;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Mounting needs root; the stream is started after the mount, as no event
// tells of a new mount.
TEST(Stream, UnmountIsReportedForTheMountPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir root;
  make_dir(root / "m");
  TmpfsMount tmpfs(root / "m");
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  make_dir(root / "m/inner");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_TRUE(tmpfs.unmount()) << std::strerror(errno);
  ASSERT_TRUE(
      stream.seen().wait_for(root / "m", kFSEventStreamEventFlagUnmount))
      << stream.seen().dump();
  // The directory the mount covered is watched from now on.
  write_file(root / "m/under", "x");
  EXPECT_TRUE(stream.seen().wait_for(root / "m/under", kCreated | kFile))
      << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_NE(r.path, root / "m/inner") << flag_names(r.flags);
  }
}

TEST(Stream, StartFailsWhenNotScheduled) {
  TempDir root;
  CFMutableArrayRef list =
      CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFStringRef path = CFStringCreateWithCString(nullptr, root.path().c_str(),
                                               kCFStringEncodingUTF8);
  CFArrayAppendValue(list, path);
  CFRelease(path);
  FSEventStreamContext context{0, nullptr, nullptr, nullptr, nullptr};
  FSEventStreamRef stream = FSEventStreamCreate(
      nullptr,
      [](ConstFSEventStreamRef, void*, std::size_t, void*,
         const FSEventStreamEventFlags*, const FSEventStreamEventId*) {},
      &context, list, kFSEventStreamEventIdSinceNow, 0.0, 0x12);
  CFRelease(list);
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(FSEventStreamStart(stream));
  EXPECT_NE(stream_start_failure(), "");
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
}

// The descriptors run out while another instance is still closing: it
// closes after inotify_init1 has failed and before the failure is told.
// The cause named is the one of the failed call, not what a look made
// after the close would find (a free descriptor, and so the instance
// limit). The limit is lowered for the test and every free slot taken.
TEST(Stream, NoDescriptorLeftIsNamedThoughOneIsFreedBeforeTheDiagnosis) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int closing = inotify_init1(IN_CLOEXEC);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    taken.push_back(fd);
  }
  // What the stream's start does: a plain descriptor, then the instance.
  const int spare = eventfd(0, EFD_CLOEXEC);
  const int spare_error = errno;
  const int instance = inotify_init1(IN_CLOEXEC);
  const int init_error = errno;
  if (closing >= 0) close(closing);
  const std::string told = inotify_init_failure(init_error, spare_error);
  for (int fd : taken) close(fd);
  for (int fd : {spare, instance}) {
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_GE(closing, 0) << std::strerror(errno);
  ASSERT_EQ(spare, -1);
  ASSERT_EQ(instance, -1);
  ASSERT_EQ(init_error, EMFILE) << std::strerror(init_error);
  EXPECT_EQ(told,
            std::string("cannot create an inotify instance: the process has no "
                        "file descriptor left (") +
                std::strerror(EMFILE) + ")");
}

}  // namespace
}  // namespace treewatch::test
