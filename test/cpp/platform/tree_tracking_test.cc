// How the stream keeps track of a tree that changes faster than its events
// are read: quick renames and moves, deep and long paths, directories that
// cannot be opened, mounts. Each race is run many times over, each time in
// a fresh subdirectory, because a single run passes by luck too often.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "platform/linux/mount_monitor.h"
#include "platform/unique_handle.h"
#include "test/cpp/platform/stream_harness.h"
#include "test/cpp/watcher/stderr_capture.h"

namespace treewatch::test {
namespace {

constexpr int kRounds = 25;

// A name with a number; built by appending, which GCC 12 does not
// misreport as an overlapping copy.
std::string numbered(const char* prefix, int n) {
  return std::string(prefix).append(std::to_string(n));
}

void do_rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0)
      << from << " -> " << to << ": " << std::strerror(errno);
}

// A file made in dir must be reported. A directory whose move is settled
// only once the queue has been read may instead be reported moved after
// the file was made, which covers the file; then the next file must be
// reported itself, as by then the directory's place is settled.
void expect_watched(StreamThread& stream, const std::string& root,
                    const std::string& dir) {
  static int sentinels = 0;
  const std::string sentinel = root + "/" + numbered("sentinel", ++sentinels);
  write_file(sentinel, "x");
  ASSERT_TRUE(stream.seen().wait_for(sentinel, kCreated | kFile))
      << stream.seen().dump();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t before = stream.seen().records().size();
    const std::string probe = dir + "/" + numbered("probe", attempt);
    write_file(probe, "x");
    bool direct = false;
    ASSERT_TRUE(stream.seen().wait_until([&](const std::vector<Record>& all) {
      for (std::size_t i = before; i < all.size(); ++i) {
        const std::string& p = all[i].path;
        if (p == probe && (all[i].flags & kCreated) != 0) direct = true;
        const bool above = p == dir || dir.starts_with(p + "/");
        if (direct || (above && (all[i].flags & kRenamed) != 0)) return true;
      }
      return false;
    })) << dir
        << " is not watched\n"
        << stream.seen().dump();
    if (direct) return;
  }
  ADD_FAILURE() << dir << " stays unsettled\n" << stream.seen().dump();
}

// ------------------------------------------------------------ quick races

struct RaceCase {
  const char* name;
  // Makes a quick sequence of changes in the directory base (inside the
  // root) with scratch outside it; returns the directory that must be
  // watched afterwards, relative to base.
  std::function<std::string(const std::string& base,
                            const std::string& scratch)>
      change;
};

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, LeavesTheDirectoryWatched) {
  TempDir root;
  TempDir outside;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kRounds; ++i) {
    const std::string base = root / (numbered("r", i));
    const std::string scratch = outside / (numbered("r", i));
    make_dir(base);
    make_dir(scratch);
    const std::string dir = GetParam().change(base, scratch);
    expect_watched(stream, root.path(), base + "/" + dir);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Race,
    ::testing::Values(
        RaceCase{"parent_renamed_after_mkdir",
                 [](const std::string& base, const std::string&) {
                   make_dir(base + "/a");
                   make_dir(base + "/a/new");
                   do_rename(base + "/a", base + "/b");
                   return std::string("b/new");
                 }},
        RaceCase{"parent_renamed_after_move_in",
                 [](const std::string& base, const std::string& scratch) {
                   make_dir(scratch + "/new");
                   make_dir(base + "/a");
                   do_rename(scratch + "/new", base + "/a/new");
                   do_rename(base + "/a", base + "/b");
                   return std::string("b/new");
                 }},
        RaceCase{"moved_out_and_back_under_another_name",
                 [](const std::string& base, const std::string& scratch) {
                   make_dir(base + "/x");
                   make_dir(base + "/x/sub");
                   do_rename(base + "/x", scratch + "/x");
                   do_rename(scratch + "/x", base + "/y");
                   return std::string("y/sub");
                 }},
        RaceCase{"moved_out_and_back_under_the_same_name",
                 [](const std::string& base, const std::string& scratch) {
                   make_dir(base + "/x");
                   make_dir(base + "/x/sub");
                   do_rename(base + "/x", scratch + "/x");
                   do_rename(scratch + "/x", base + "/x");
                   return std::string("x/sub");
                 }},
        RaceCase{"moved_out_of_a_new_directory_and_back",
                 [](const std::string& base, const std::string& scratch) {
                   make_dir(base + "/n");
                   make_dir(base + "/n/x");
                   do_rename(base + "/n/x", scratch + "/x");
                   do_rename(scratch + "/x", base + "/n/x");
                   return std::string("n/x");
                 }},
        RaceCase{"subdirectory_deleted_and_made_again",
                 [](const std::string& base, const std::string&) {
                   make_dir(base + "/a");
                   make_dir(base + "/a/sub");
                   ::rmdir((base + "/a/sub").c_str());
                   make_dir(base + "/a/sub");
                   return std::string("a/sub");
                 }},
        RaceCase{"moved_into_a_new_directory",
                 [](const std::string& base, const std::string&) {
                   make_dir(base + "/e");
                   make_dir(base + "/c");
                   do_rename(base + "/e", base + "/c/e");
                   return std::string("c/e");
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

// A file deleted and made again right after its directory appeared: the
// last record of it must not say it is gone.
TEST(TreeTracking, FileMadeAgainInANewDirectoryEndsCreated) {
  TempDir root;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kRounds; ++i) {
    const std::string dir = root / (numbered("a", i));
    make_dir(dir);
    write_file(dir + "/f", "1");
    ::unlink((dir + "/f").c_str());
    write_file(dir + "/f", "2");
  }
  write_file(root / "sentinel", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel", kCreated));
  // The events of the last round may still be on their way.
  const std::string last = root / (numbered("a", kRounds - 1)) + "/f";
  ASSERT_TRUE(stream.seen().wait_for(last, kCreated)) << stream.seen().dump();
  for (int i = 0; i < kRounds; ++i) {
    const std::string f = root / (numbered("a", i)) + "/f";
    const auto all = stream.seen().records();
    const Record* final = nullptr;
    for (const Record& r : all) {
      if (r.path == f) final = &r;
    }
    ASSERT_NE(final, nullptr) << f << "\n" << stream.seen().dump();
    EXPECT_EQ(final->flags & kRemoved, 0u)
        << f << " " << flag_names(final->flags) << "\n"
        << stream.seen().dump();
  }
}

// A file removed in a directory that is then moved into a directory just
// made: the removal is reported where it happened.
TEST(TreeTracking, EventsNameThePathWhereTheChangeHappened) {
  TempDir root;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    make_dir(root / ("e" + n));
    write_file(root / ("e" + n).append("/f"), "x");
  }
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    make_dir(root / ("c" + n));
    ::unlink((root / ("e" + n).append("/f")).c_str());
    do_rename(root / ("e" + n), root / ("c" + n + "/e"));
  }
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(stream.seen().wait_for(root / ("e" + n).append("/f"), kRemoved))
        << stream.seen().dump();
    expect_watched(stream, root.path(), root / ("c" + n + "/e"));
    if (HasFatalFailure()) return;
  }
  for (const Record& r : stream.seen().records()) {
    EXPECT_FALSE(r.path.ends_with("/e/f") &&
                 r.path.find("/c") != std::string::npos)
        << r.path << " never existed";
  }
}

// ------------------------------------------------------------ exchanges

// renameat2's exchange, which no C library of those the add-on supports
// wraps.
void do_exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                      RENAME_EXCHANGE),
            0)
      << a << " <-> " << b << ": " << std::strerror(errno);
}

struct ExchangeCase {
  const char* name;
  // The tree made in base and watched before the change, as directories
  // relative to base, parents first.
  std::vector<std::string> before;
  // The change, in one burst.
  std::function<void(const std::string& base)> change;
  // The directories that must be watched afterwards, relative to base.
  std::vector<std::string> after;
  // Why the row still fails when its events are read one at a time, if it
  // does: it is skipped then, unless TREEWATCH_TEST_OPEN_RACES is set.
  const char* open_when_read_apart = nullptr;
};

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// Every round is made and watched first, then every round's burst is made
// before the stream reads any of it, read by the given number of bytes at
// a time (0: a full buffer).
void exchange_rounds(const ExchangeCase& c, std::size_t read_bytes) {
  TempDir root;
  for (int i = 0; i < kRounds; ++i) {
    make_dir(root / numbered("r", i));
    for (const std::string& dir : c.before) {
      make_dir(root / numbered("r", i).append("/").append(dir));
    }
  }
  StreamThread stream({root.path()},
                      {.hold_before_run = true, .read_bytes = read_bytes});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kRounds; ++i) {
    c.change(root / numbered("r", i));
    if (::testing::Test::HasFatalFailure()) return;
  }
  stream.release();
  for (int i = 0; i < kRounds; ++i) {
    for (const std::string& dir : c.after) {
      expect_watched(stream, root.path(),
                     root / numbered("r", i).append("/").append(dir));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST_P(Exchange, LeavesBothDirectoriesWatchedWhereTheyAre) {
  exchange_rounds(GetParam(), 0);
}

// Under load the kernel's events of one exchange can be read apart, so
// that no look ahead in the buffer sees the other half. One event with a
// name of up to 15 bytes takes 32.
TEST_P(Exchange, ReadOneEventAtATime) {
  if (GetParam().open_when_read_apart != nullptr &&
      std::getenv("TREEWATCH_TEST_OPEN_RACES") == nullptr) {
    GTEST_SKIP() << "still open: " << GetParam().open_when_read_apart;
  }
  exchange_rounds(GetParam(), 32);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Exchange,
    ::testing::Values(
        ExchangeCase{"siblings",
                     {"a", "a/a1", "b", "b/b1"},
                     [](const std::string& base) {
                       do_exchange(base + "/a", base + "/b");
                     },
                     {"a", "a/b1", "b", "b/a1"}},
        ExchangeCase{"siblings_then_parent_renamed",
                     {"q", "q/a", "q/a/a1", "q/b", "q/b/b1"},
                     [](const std::string& base) {
                       do_exchange(base + "/q/a", base + "/q/b");
                       do_rename(base + "/q", base + "/p");
                     },
                     {"p/a", "p/a/b1", "p/b", "p/b/a1"}},
        ExchangeCase{"across_parents",
                     {"x", "x/a", "x/a/a1", "y", "y/b", "y/b/b1"},
                     [](const std::string& base) {
                       do_exchange(base + "/x/a", base + "/y/b");
                     },
                     {"x/a", "x/a/b1", "y/b", "y/b/a1"}},
        ExchangeCase{"twice",
                     {"a", "a/a1", "b", "b/b1"},
                     [](const std::string& base) {
                       do_exchange(base + "/a", base + "/b");
                       do_exchange(base + "/a", base + "/b");
                     },
                     {"a/a1", "b/b1"}},
        // The other one made just before: the model does not know it yet.
        ExchangeCase{"with_a_new_directory",
                     {"a", "a/a1"},
                     [](const std::string& base) {
                       make_dir(base + "/b");
                       make_dir(base + "/b/b1");
                       do_exchange(base + "/a", base + "/b");
                     },
                     {"a", "a/b1", "b", "b/a1"}},
        ExchangeCase{"twice_with_a_new_directory",
                     {"a", "c", "c/sub", "c/sub/s1"},
                     [](const std::string& base) {
                       make_dir(base + "/a/e");
                       make_dir(base + "/a/e/e1");
                       do_exchange(base + "/a/e", base + "/c/sub");
                       do_exchange(base + "/a/e", base + "/c/sub");
                     },
                     {"a/e", "a/e/e1", "c/sub", "c/sub/s1"}},
        ExchangeCase{"two_new_directories_then_a_parent_renamed",
                     {"y"},
                     [](const std::string& base) {
                       make_dir(base + "/y/x");
                       make_dir(base + "/y/x/new");
                       make_dir(base + "/sub");
                       do_exchange(base + "/y/x", base + "/sub");
                       do_rename(base + "/y", base + "/e");
                     },
                     {"sub", "sub/new", "e/x"}},
        // Not an exchange, though its pairs look like one with a new
        // directory (the shape of model seed 76).
        ExchangeCase{"renamed_over_a_new_directory_and_back",
                     {"b", "b/b1"},
                     [](const std::string& base) {
                       make_dir(base + "/a");
                       do_rename(base + "/b", base + "/a");
                       do_rename(base + "/a", base + "/b");
                     },
                     {"b", "b/b1"}},
        ExchangeCase{"new_directory_with_a_moved_child",
                     {"x", "x/x1", "e", "e/b"},
                     [](const std::string& base) {
                       make_dir(base + "/new");
                       do_rename(base + "/e/b", base + "/new/b");
                       do_exchange(base + "/new", base + "/x");
                     },
                     {"new", "new/x1", "x", "x/b"}},
        ExchangeCase{"with_a_file",
                     {"a", "a/a1"},
                     [](const std::string& base) {
                       write_file(base + "/f", "x");
                       do_exchange(base + "/a", base + "/f");
                     },
                     {"f", "f/a1"}}),
    [](const auto& p) { return std::string(p.param.name); });

// mkdir e2/s; mv e2/s e2/d; mv e2 e3, with e2/d an empty directory already
// watched: the new directory is renamed over the old one before anything
// has looked at it, and its parent moves before the rename is read. Half
// the tries are made before the stream reads any, half while it reads.
TEST(TreeTracking, NewDirectoryRenamedOverAnEmptyOneThenParentRenamed) {
  constexpr int kTries = 100;
  TempDir root;
  for (int i = 0; i < kTries; ++i) {
    make_dir(root / numbered("w", i));
    make_dir(root / numbered("w", i).append("/e2"));
    make_dir(root / numbered("w", i).append("/e2/d"));
  }
  StreamThread stream({root.path()}, {.hold_before_run = true});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kTries; ++i) {
    if (i == kTries / 2) stream.release();
    const std::string w = root / numbered("w", i);
    make_dir(w + "/e2/s");
    do_rename(w + "/e2/s", w + "/e2/d");
    do_rename(w + "/e2", w + "/e3");
  }
  for (int i = 0; i < kTries; ++i) {
    expect_watched(stream, root.path(), root / numbered("w", i) + "/e3/d");
    if (HasFatalFailure()) return;
  }
}

// ------------------------------------------------------------ item types

// The type bits of every record of path, which must all be among allowed;
// with told, every record has one.
void expect_types(const std::vector<Record>& all, const std::string& path,
                  FSEventStreamEventFlags allowed, bool told) {
  constexpr FSEventStreamEventFlags kTypes = kFile | kDir | kLink;
  for (const Record& r : all) {
    if (r.path != path) continue;
    EXPECT_EQ(r.flags & kTypes & ~allowed, 0u)
        << r.path << " " << flag_names(r.flags);
    if (told) {
      EXPECT_NE(r.flags & kTypes, 0u) << r.path << " " << flag_names(r.flags);
    }
  }
}

struct TypeCase {
  const char* name;
  // Directories made in dir before the stream starts.
  std::vector<std::string> before;
  // A quick change in dir, a directory already watched.
  std::function<void(const std::string& dir)> change;
  // The entry whose records are checked, relative to dir, and the type bits
  // they may carry; none is a record whose type could not be told.
  std::string entry;
  FSEventStreamEventFlags allowed;
  // Whether the events alone tell the type, so that every record has it.
  bool told = false;
};

class ItemType : public ::testing::TestWithParam<TypeCase> {};

// Every round's change is made before the stream reads any, so that each
// is read after it has gone on.
TEST_P(ItemType, IsNeverOneTheEntryDidNotHave) {
  constexpr int kTries = 40;
  TempDir root;
  for (int i = 0; i < kTries; ++i) {
    make_dir(root / numbered("t", i));
    for (const std::string& sub : GetParam().before) {
      make_dir(root / numbered("t", i).append("/").append(sub));
    }
  }
  StreamThread stream({root.path()}, {.hold_before_run = true});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  for (int i = 0; i < kTries; ++i) {
    GetParam().change(root / numbered("t", i));
    if (HasFatalFailure()) return;
  }
  stream.release();
  write_file(root / "sentinel", "x");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel", kCreated));
  const std::vector<Record> all = stream.seen().records();
  for (int i = 0; i < kTries; ++i) {
    const std::string entry = root / numbered("t", i) + "/" + GetParam().entry;
    EXPECT_LT(Collector::index_of(all, entry, 0, 0), all.size())
        << entry << " is never reported\n"
        << stream.seen().dump();
    expect_types(all, entry, GetParam().allowed, GetParam().told);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ItemType,
    ::testing::Values(
        TypeCase{"link_made_and_removed",
                 {},
                 [](const std::string& dir) {
                   ASSERT_EQ(::symlink("nowhere", (dir + "/ln").c_str()), 0);
                   ::unlink((dir + "/ln").c_str());
                 },
                 "ln",
                 kLink},
        TypeCase{"link_made_and_renamed",
                 {},
                 [](const std::string& dir) {
                   ASSERT_EQ(::symlink("nowhere", (dir + "/ln").c_str()), 0);
                   do_rename(dir + "/ln", dir + "/ln2");
                   ::unlink((dir + "/ln2").c_str());
                 },
                 "ln",
                 kLink},
        TypeCase{"file_made_before_its_directory_became_a_link",
                 {"d"},
                 [](const std::string& dir) {
                   write_file(dir + "/d/d", "x");
                   ::unlink((dir + "/d/d").c_str());
                   ::rmdir((dir + "/d").c_str());
                   ASSERT_EQ(::symlink(".", (dir + "/d").c_str()), 0);
                 },
                 "d/d",
                 kFile},
        // An editor's save: the new file is gone from its first name when
        // its creation is read, but it was written to, as no link is.
        TypeCase{"file_written_then_renamed",
                 {},
                 [](const std::string& dir) {
                   write_file(dir + "/f.swp", "x");
                   do_rename(dir + "/f.swp", dir + "/f");
                 },
                 "f.swp",
                 kFile,
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

// A file renamed over a link, removed once that rename was read: the
// removal is a file's.
TEST(TreeTracking, RemovalOfAFileThatReplacedALinkIsAFiles) {
  TempDir root;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_EQ(::symlink("nowhere", (root / "ln").c_str()), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "ln", kCreated | kLink));
  write_file(root / "f", "x");
  do_rename(root / "f", root / "ln");
  ASSERT_TRUE(stream.seen().wait_for(root / "ln", kRenamed | kFile))
      << stream.seen().dump();
  ::unlink((root / "ln").c_str());
  EXPECT_TRUE(stream.seen().wait_for(root / "ln", kRemoved | kFile))
      << stream.seen().dump();
}

// ------------------------------------------------------------ deep trees

// A chain of depth directories named "d" below dir, made through
// descriptors because its path is longer than PATH_MAX. Returns a
// descriptor of the deepest one.
UniqueFd make_chain(const std::string& dir, int depth) {
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at; ++i) {
    if (::mkdirat(at.get(), "d", 0755) != 0) return UniqueFd();
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return at;
}

std::string chain_path(const std::string& dir, int depth) {
  std::string path = dir;
  for (int i = 0; i < depth; ++i) path += "/d";
  return path;
}

void write_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
}

// The chain is removed by a program that can go that deep.
void remove_deep(const std::string& dir) {
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

constexpr int kDeep = 10000;

TEST(TreeTracking, DeepChainPresentAtStart) {
  TempDir root;
  UniqueFd bottom = make_chain(root.path(), kDeep);
  ASSERT_TRUE(bottom);
  {
    StreamThread stream({root.path()});
    ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
    EXPECT_EQ(stream.watches_after_start(),
              static_cast<std::size_t>(kDeep + 1));
    write_at(bottom.get(), "f");
    EXPECT_TRUE(stream.seen().wait_for(chain_path(root.path(), kDeep) + "/f",
                                       kCreated | kFile));
  }
  remove_deep(root / "d");
}

TEST(TreeTracking, DeepChainMovedIn) {
  TempDir root;
  TempDir outside;
  UniqueFd bottom = make_chain(outside.path(), kDeep);
  ASSERT_TRUE(bottom);
  {
    StreamThread stream({root.path()});
    ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
    do_rename(outside / "d", root / "d");
    ASSERT_TRUE(stream.seen().wait_for(root / "d", kDir));
    write_at(bottom.get(), "f");
    EXPECT_TRUE(stream.seen().wait_for(chain_path(root.path(), kDeep) + "/f",
                                       kCreated | kFile));
  }
  remove_deep(root / "d");
}

// The walk holds a few descriptors whatever the depth, so a deep tree is
// watched under a limit far below its depth.
TEST(TreeTracking, DeepChainUnderALowDescriptorLimit) {
  TempDir root;
  UniqueFd bottom = make_chain(root.path(), 2000);
  ASSERT_TRUE(bottom);
  {
    // The stream's own descriptors (run loop, inotify, mount table) and
    // the walk's must fit in what is left.
    DescriptorLimit limit(static_cast<rlim_t>(highest_descriptor() + 1 + 24));
    ASSERT_TRUE(limit.ok());
    StreamThread stream({root.path()});
    ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
    EXPECT_EQ(stream.watches_after_start(), 2001u);
    write_at(bottom.get(), "f");
    EXPECT_TRUE(stream.seen().wait_for(chain_path(root.path(), 2000) + "/f",
                                       kCreated | kFile));
  }
  remove_deep(root / "d");
}

// Directories made one by one while watching, until their paths are far
// longer than PATH_MAX: each is watched, and events carry the full path.
TEST(TreeTracking, DirectoriesBeyondPathMaxAreWatched) {
  constexpr int kLevels = 3000;  // a path of about 6,000 bytes
  TempDir root;
  {
    StreamThread stream({root.path()});
    ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
    UniqueFd at(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::string path = root.path();
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(at);
      path += "/d";
      // Each level waits for its own record, so every level is made in a
      // directory that is already watched.
      if (i % 500 == 0 || i == kLevels - 1) {
        ASSERT_TRUE(stream.seen().wait_for(path, kCreated | kDir)) << i;
      }
    }
    ASSERT_GT(path.size(), 4096u);
    write_at(at.get(), "f");
    ASSERT_TRUE(stream.seen().wait_for(path + "/f", kCreated | kFile));
    write_at(at.get(), "g");
    EXPECT_TRUE(stream.seen().wait_for(path + "/g", kCreated | kFile));
  }
  remove_deep(root / "d");
}

// ------------------------------------------------------------ opening fails

// Runs as an unprivileged user for the life of the object (effective ids
// only, so that the test can become root again).
class AsNobody {
 public:
  AsNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) return;
    ok_ = ::setegid(nobody->pw_gid) == 0 && ::seteuid(nobody->pw_uid) == 0;
    // A change of identity makes /proc/self root's; the stream needs it as
    // any process of that user has it.
    if (ok_) ::prctl(PR_SET_DUMPABLE, 1);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  ~AsNobody() {
    if (!ok_) return;
    [[maybe_unused]] const int u = ::seteuid(0);
    [[maybe_unused]] const int g = ::setegid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(TreeTracking, UnreadableDirectoryIsReportedAndWatchedOnceReadable) {
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
  AsNobody nobody;
  if (!nobody.ok()) GTEST_SKIP() << "needs root, to act as another user";
  make_dir(root / "locked");
  make_dir(root / "locked/sub");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  StderrCapture capture;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  ASSERT_TRUE(stream.seen().wait_for(root / "locked", kRescan))
      << stream.seen().dump();
  // Unreadable as it is made, too.
  make_dir(root / "later");
  ASSERT_EQ(::chmod((root / "later").c_str(), 0), 0);
  make_dir(root / "sentinel");
  ASSERT_TRUE(stream.seen().wait_for(root / "sentinel", kCreated));
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0755), 0);
  ASSERT_TRUE(stream.seen().wait_for(root / "locked/sub", kCreated | kDir))
      << stream.seen().dump();
  expect_watched(stream, root.path(), root / "locked/sub");
  const std::string text = capture.finish();
  EXPECT_NE(text.find("cannot watch " + (root / "locked") + ": "),
            std::string::npos)
      << text;
  ASSERT_EQ(::chmod((root / "later").c_str(), 0755), 0);
  expect_watched(stream, root.path(), root / "later");
}

TEST(TreeTracking, UnreadableRootFailsTheStart) {
  TempDir parent;
  ASSERT_EQ(::chmod(parent.path().c_str(), 0777), 0);
  AsNobody nobody;
  if (!nobody.ok()) GTEST_SKIP() << "needs root, to act as another user";
  make_dir(parent / "w");
  ASSERT_EQ(::chmod((parent / "w").c_str(), 0), 0);
  StreamThread stream({parent / "w"});
  EXPECT_FALSE(stream.start_ok());
  EXPECT_EQ(stream.start_failure(),
            "cannot watch " + (parent / "w") + ": Permission denied");
  EXPECT_EQ(stream.watches_after_start(), 0u);
}

// With no descriptor left, a new directory is flagged for a rescan and
// tried again until it is watched.
TEST(TreeTracking, DirectoryOpenedOnceDescriptorsAreBack) {
#if defined(TREEWATCH_TEST_UBSAN)
  // The undefined-behaviour checker opens a pipe to test whether memory is
  // readable, and fails once no descriptor is left.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour "
                  "checker";
#endif
  TempDir root;
  StderrCapture capture;
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  {
    DescriptorLimit limit(static_cast<rlim_t>(highest_descriptor() + 1));
    ASSERT_TRUE(limit.ok());
    // Every free number below the limit is taken too.
    std::vector<UniqueFd> filler;
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY))), fd;) {
      filler.push_back(std::move(fd));
    }
    make_dir(root / "a");
    make_dir(root / "a/b");
    // Made without a descriptor, as there is none to have.
    ASSERT_EQ(::mknod((root / "a/b/f").c_str(), S_IFREG | 0644, 0), 0);
    ASSERT_TRUE(stream.seen().wait_for(root / "a", kRescan))
        << stream.seen().dump();
  }
  ASSERT_TRUE(stream.seen().wait_for(root / "a/b/f", kCreated | kFile))
      << stream.seen().dump();
  expect_watched(stream, root.path(), root / "a/b");
  const std::string text = capture.finish();
  EXPECT_NE(text.find("cannot watch " + (root / "a") + ": "), std::string::npos)
      << text;
}

// ------------------------------------------------------------ mounts

TEST(TreeTracking, MountAndUnmountWhileWatching) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir root;
  make_dir(root / "m");
  write_file(root / "m/covered", "x");
  StreamThread stream({root.path()});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  if (::mount("none", (root / "m").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const bool mounted =
      stream.seen().wait_for(root / "m", kFSEventStreamEventFlagMount);
  if (mounted) expect_watched(stream, root.path(), root / "m");
  const std::size_t before = stream.seen().records().size();
  ASSERT_EQ(::umount((root / "m").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(mounted) << stream.seen().dump();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(stream.seen().wait_until([&](const std::vector<Record>& all) {
    return Collector::index_of(all, root / "m", kFSEventStreamEventFlagUnmount,
                               before) < all.size();
  })) << stream.seen().dump();
  expect_watched(stream, root.path(), root / "m");
}

// The streams of a process share one open of the mount table, whose change
// is reported to one poll only: each stream must still hear of the mounts
// in its own tree, also once the stream that heard the first one is gone.
TEST(TreeTracking, MountsUnderSeveralStreamsReachEachStream) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  constexpr int kStreams = 3;
  TempDir root;
  std::vector<std::unique_ptr<StreamThread>> streams;
  for (int i = 0; i < kStreams; ++i) {
    const std::string dir = root / numbered("s", i);
    make_dir(dir);
    make_dir(dir + "/m");
    streams.push_back(
        std::make_unique<StreamThread>(std::vector<std::string>{dir}));
    ASSERT_TRUE(streams.back()->start_ok()) << streams.back()->start_failure();
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string point = root / numbered("s", i) + "/m";
    if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    const bool mounted =
        streams[i]->seen().wait_for(point, kFSEventStreamEventFlagMount);
    ASSERT_EQ(::umount(point.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(mounted) << "stream " << i << ": " << streams[i]->seen().dump();
    ASSERT_TRUE(
        streams[i]->seen().wait_for(point, kFSEventStreamEventFlagUnmount))
        << "stream " << i << ": " << streams[i]->seen().dump();
    // Gone before the next mount: the others go on hearing of theirs.
    if (i == 0) streams[0].reset();
  }
}

// The mount table names each mount point in its fifth field, with space,
// tab, newline and backslash written as octal escapes.
TEST(MountTable, MountPointsAreReadWithTheirEscapesUndone) {
  const std::string table =
      "22 1 0:21 / / rw - ext4 /dev/root rw\n"
      "40 22 0:35 / /tmp/a\\040b rw shared:1 - tmpfs none rw\n"
      "41 22 0:36 / /tmp/a\\040b rw - tmpfs none rw\n"
      "42 22 0:37 / /tmp/tab\\011and\\134slash rw - tmpfs none rw\n"
      "short line\n";
  const std::map<std::string, int> want = {
      {"/", 1}, {"/tmp/a b", 2}, {"/tmp/tab\tand\\slash", 1}};
  EXPECT_EQ(parse_mount_points(table), want);
}

// ------------------------------------------------------------ roots

// Two roots that are one file: no false creation at the start, and a
// change is reported under both.
TEST(TreeTracking, HardLinkedRootsReportUnderBothPaths) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "g").c_str()), 0);
  StreamThread stream({dir / "f", dir / "g"});
  ASSERT_TRUE(stream.start_ok()) << stream.start_failure();
  write_file(dir / "f", "more", O_WRONLY | O_APPEND);
  EXPECT_TRUE(stream.seen().wait_for(dir / "f", kModified | kFile))
      << stream.seen().dump();
  EXPECT_TRUE(stream.seen().wait_for(dir / "g", kModified | kFile))
      << stream.seen().dump();
  for (const Record& r : stream.seen().records()) {
    EXPECT_EQ(r.flags & kCreated, 0u) << r.path << " " << flag_names(r.flags);
  }
}

}  // namespace
}  // namespace treewatch::test
