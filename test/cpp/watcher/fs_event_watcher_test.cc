// The watcher on real temporary directories: its path set, its stream and
// worker thread, and changes reaching a handler end to end.
#include "watcher/fs_event_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "test/cpp/watcher/event_text.h"
#include "test/cpp/watcher/stderr_capture.h"

namespace treewatch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);

// A fresh directory under the system's temporary directory, by its real
// path, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-watcher-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = fs::canonical(pattern).string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// What a handler saw, as "path: text" lines, with a wait for a line until a
// deadline.
class Seen {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  // True once some line satisfies want; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& want) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + kDeadline, [&] {
      return std::any_of(lines_.begin(), lines_.end(), want);
    });
  }

  bool wait_for_line(const std::string& line) {
    return wait_for([&](const std::string& l) { return l == line; });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::string dump() const {
    std::string text = "seen:";
    for (const std::string& line : lines()) text += "\n  " + line;
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string line_of(const Event& event) {
  std::string line;
  for (const std::string& path : event.paths()) line += path + ": ";
  return line + test::event_text(event);
}

class CollectFn : public EventFn {
 public:
  explicit CollectFn(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void handle(Result<Event, WatchError> result) override {
    seen_->add(result.has_value() ? line_of(result.value()) : "error");
  }

 private:
  std::shared_ptr<Seen> seen_;
};

EventHandler collecting(const std::shared_ptr<Seen>& seen) {
  return std::make_shared<SharedEventFn>(std::make_unique<CollectFn>(seen));
}

std::string text_of(CFStringRef string) {
  const CFIndex size = CFStringGetMaximumSizeForEncoding(
                           CFStringGetLength(string), kCFStringEncodingUTF8) +
                       1;
  std::string buffer(static_cast<std::size_t>(size), '\0');
  if (CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8) ==
      0) {
    return "<not convertible>";
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

std::vector<std::string> paths_of(const FsEventWatcher& watcher) {
  std::vector<std::string> out;
  const CFIndex count = CFArrayGetCount(watcher.paths());
  for (CFIndex i = 0; i < count; ++i) {
    out.push_back(text_of(
        static_cast<CFStringRef>(CFArrayGetValueAtIndex(watcher.paths(), i))));
  }
  return out;
}

using MapEntries = std::vector<std::pair<std::string, bool>>;

MapEntries map_of(const FsEventWatcher& watcher) {
  MapEntries out;
  for (const auto& [key, recursive] : watcher.recursion()) {
    out.emplace_back(key.path(), recursive);
  }
  std::sort(out.begin(), out.end());
  return out;
}

::testing::AssertionResult is_error(const WatchResult& result,
                                    WatchErrorKind::Tag tag,
                                    const std::vector<std::string>& paths) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "succeeded";
  }
  if (result.error().kind().tag() != tag) {
    return ::testing::AssertionFailure()
           << "other kind: " << result.error().display();
  }
  if (result.error().paths() != paths) {
    return ::testing::AssertionFailure()
           << "other paths: " << result.error().display();
  }
  return ::testing::AssertionSuccess();
}

class WatcherTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  EventHandler handler = collecting(seen);
};

// ----- the path set, without a stream -----

TEST_F(WatcherTest, AnExistingDirectoryIsAddedByItsRealPath) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir.path()});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir.path(), true}}));
  EXPECT_FALSE(watcher.running());
}

TEST_F(WatcherTest, AMissingPathIsNoSuchPathAndChangesNothing) {
  fs::create_directories(dir / "a");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir / "a", RecursionMode::Recursive)
                  .has_value());
  const std::string missing = dir / "none//x";
  EXPECT_TRUE(
      is_error(watcher.add_watched_path(missing, RecursionMode::Recursive),
               WatchErrorKind::Tag::NoSuchPath, {missing}));
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "a"});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "a", true}}));
}

TEST_F(WatcherTest, ADanglingLinkIsNoSuchPath) {
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
  FsEventWatcher watcher(handler);
  EXPECT_TRUE(
      is_error(watcher.add_watched_path(dir / "link", RecursionMode::Recursive),
               WatchErrorKind::Tag::NoSuchPath, {dir / "link"}));
  EXPECT_TRUE(paths_of(watcher).empty());
  EXPECT_TRUE(map_of(watcher).empty());
}

// A path that is there but cannot be reached is told by the system's
// reason, not as a missing path.
TEST_F(WatcherTest, AnUnreachablePathIsAnIoErrorWithItsReason) {
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  std::string long_path = dir.path();
  while (long_path.size() <= PATH_MAX) long_path += "/x";
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c :
       {Case{dir / "loop", ELOOP}, Case{dir / "loop/below", ELOOP},
        Case{long_path, ENAMETOOLONG}}) {
    FsEventWatcher watcher(handler);
    const WatchResult result =
        watcher.add_watched_path(c.path, RecursionMode::Recursive);
    ASSERT_TRUE(is_error(result, WatchErrorKind::Tag::Io, {c.path}));
    EXPECT_EQ(result.error().display(),
              std::generic_category().message(c.error) + " about " +
                  debug_list({c.path}));
    EXPECT_TRUE(paths_of(watcher).empty());
    EXPECT_TRUE(map_of(watcher).empty());
  }
}

TEST_F(WatcherTest, AnEmptyPathOrOneWithANulByteIsNoSuchPath) {
  FsEventWatcher watcher(handler);
  EXPECT_TRUE(is_error(watcher.add_watched_path("", RecursionMode::Recursive),
                       WatchErrorKind::Tag::NoSuchPath, {""}));
  // Only the part before the NUL exists; the path as written does not.
  const std::string with_nul = dir.path() + std::string("\0x", 2);
  EXPECT_TRUE(
      is_error(watcher.add_watched_path(with_nul, RecursionMode::Recursive),
               WatchErrorKind::Tag::NoSuchPath, {with_nul}));
  EXPECT_TRUE(paths_of(watcher).empty());
}

TEST_F(WatcherTest, AddingTwiceKeepsBothStringsAndTheSecondFlag) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  ASSERT_TRUE(
      watcher.add_watched_path(dir.path() + "/", RecursionMode::NonRecursive)
          .has_value());
  EXPECT_EQ(paths_of(watcher),
            (std::vector<std::string>{dir.path(), dir.path()}));
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir.path(), false}}));
}

// The roots a dropped backlog's Rescans name: real paths, each once, in the
// order they were added.
TEST_F(WatcherTest, RootsAreTheRealPathsOnceEachInTheOrderAdded) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "b");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  FsEventWatcher watcher(handler);
  for (const std::string& path :
       {dir / "link", dir / "b", dir / "real/", dir / "b"}) {
    ASSERT_TRUE(
        watcher.add_watched_path(path, RecursionMode::Recursive).has_value())
        << path;
  }
  EXPECT_EQ(watcher.roots(),
            (std::vector<std::string>{dir / "real", dir / "b"}));
  // Only the path added as the link goes; the real path added later stays.
  ASSERT_TRUE(watcher.remove_watched_path(dir / "link").has_value());
  EXPECT_EQ(watcher.roots(),
            (std::vector<std::string>{dir / "b", dir / "real"}));
}

TEST_F(WatcherTest, APathThroughALinkedParentIsKeyedByItsResolvedPath) {
  fs::create_directories(dir / "real/sub");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.add_watched_path(dir / "link/sub", RecursionMode::Recursive)
          .has_value());
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "real/sub", true}}));
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "real/sub"});
}

TEST_F(WatcherTest, ARelativePathIsTakenAgainstTheCurrentDirectory) {
  fs::create_directories(dir / "rel");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  FsEventWatcher watcher(handler);
  const WatchResult result =
      watcher.add_watched_path("./rel", RecursionMode::NonRecursive);
  fs::current_path(before);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "rel"});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "rel", false}}));
}

TEST_F(WatcherTest, RemovingTheOnlyPathEmptiesBothAndASecondRemovalFails) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  EXPECT_TRUE(watcher.remove_watched_path(dir.path()).has_value());
  EXPECT_TRUE(paths_of(watcher).empty());
  EXPECT_TRUE(map_of(watcher).empty());
  EXPECT_TRUE(is_error(watcher.remove_watched_path(dir.path()),
                       WatchErrorKind::Tag::NoSuchWatch, {}));
}

TEST_F(WatcherTest, RemovingAPathNeverAddedKeepsTheWatchedOne) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir / "a", RecursionMode::Recursive)
                  .has_value());
  for (const std::string& other : {dir / "b", dir / "missing"}) {
    EXPECT_TRUE(is_error(watcher.remove_watched_path(other),
                         WatchErrorKind::Tag::NoSuchWatch, {}))
        << other;
  }
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "a"});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "a", true}}));
}

TEST_F(WatcherTest, RemovalInOtherLetterCaseMatchesOnlyWhereCaseIsIgnored) {
  fs::create_directories(dir / "Dir");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir / "Dir", RecursionMode::Recursive)
                  .has_value());
  const WatchResult result = watcher.remove_watched_path(dir / "DIR");
#if defined(__APPLE__)
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(paths_of(watcher).empty());
  EXPECT_TRUE(map_of(watcher).empty());
#else
  // On Linux "DIR" is another directory: nothing is removed.
  EXPECT_TRUE(is_error(result, WatchErrorKind::Tag::NoSuchWatch, {}));
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "Dir"});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "Dir", true}}));
#endif
}

// A watched path is found by the text it was added with or by the
// canonical path it had then, whatever has become of it since.
TEST_F(WatcherTest, RemovalFindsThePathAsAddedWhateverHappenedSince) {
  struct Case {
    const char* name;
    std::string added;             // relative to dir
    std::function<void()> change;  // done between add and removal
    std::string removed;           // relative to dir
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"deleted_as_added", "real/gone", [&] { fs::remove(dir / "real/gone"); },
       "real/gone", true},
      {"deleted_with_doubled_and_trailing_separators", "real/gone",
       [&] { fs::remove(dir / "real/gone"); }, "real//gone/", true},
      {"deleted_named_through_a_link_it_was_not_added_by", "real/gone",
       [&] { fs::remove(dir / "real/gone"); }, "link/gone", false},
      {"retargeted_link_by_its_own_name", "link/gone",
       [&] {
         fs::remove(dir / "link");
         fs::create_directory_symlink(dir / "other", dir / "link");
       },
       "link/gone", true},
      {"retargeted_link_by_its_old_target", "link/gone",
       [&] {
         fs::remove(dir / "link");
         fs::create_directory_symlink(dir / "other", dir / "link");
       },
       "real/gone", true},
      {"retargeted_link_by_its_new_target", "link/gone",
       [&] {
         fs::remove(dir / "link");
         fs::create_directory_symlink(dir / "other", dir / "link");
       },
       "other/gone", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "real");
    fs::remove_all(dir / "other");
    fs::remove(dir / "link");
    fs::create_directories(dir / "real/gone");
    fs::create_directories(dir / "other/gone");
    fs::create_directory_symlink(dir / "real", dir / "link");
    FsEventWatcher watcher(handler);
    ASSERT_TRUE(
        watcher.add_watched_path(dir / c.added, RecursionMode::Recursive)
            .has_value())
        << c.name;
    c.change();
    const WatchResult result = watcher.remove_watched_path(dir / c.removed);
    if (c.succeeds) {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_TRUE(map_of(watcher).empty()) << c.name;
      EXPECT_TRUE(paths_of(watcher).empty()) << c.name;
    } else {
      EXPECT_TRUE(is_error(result, WatchErrorKind::Tag::NoSuchWatch, {}))
          << c.name;
      EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "real/gone", true}}))
          << c.name;
      EXPECT_EQ(paths_of(watcher).size(), 1U) << c.name;
    }
  }
}

TEST_F(WatcherTest, ARelativePathIsFoundByItsTextAfterItWasDeleted) {
  fs::create_directories(dir / "rel");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  FsEventWatcher watcher(handler);
  const WatchResult added =
      watcher.add_watched_path("rel", RecursionMode::Recursive);
  fs::remove(dir / "rel");
  const WatchResult removed = watcher.remove_watched_path("rel");
  fs::current_path(before);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(removed.has_value());
  EXPECT_TRUE(paths_of(watcher).empty());
  EXPECT_TRUE(map_of(watcher).empty());
}

TEST_F(WatcherTest, RemovingOneOfTwoPathsWithOneCanonicalFormKeepsTheKey) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir / "link", RecursionMode::Recursive)
                  .has_value());
  ASSERT_TRUE(watcher.add_watched_path(dir / "real", RecursionMode::Recursive)
                  .has_value());
  // "link" by its text names only the first; its key is still the
  // second's.
  fs::remove(dir / "link");
  ASSERT_TRUE(watcher.remove_watched_path(dir / "link").has_value());
  EXPECT_EQ(paths_of(watcher), std::vector<std::string>{dir / "real"});
  EXPECT_EQ(map_of(watcher), (MapEntries{{dir / "real", true}}));
}

// ----- the stream and its worker -----

TEST_F(WatcherTest, RunOnAnEmptySetIsNoSuchPathAndStartsNothing) {
  FsEventWatcher watcher(handler);
  const long before = handler.use_count();
  EXPECT_TRUE(is_error(watcher.run(), WatchErrorKind::Tag::NoSuchPath, {}));
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(handler.use_count(), before);
  watcher.stop();
  EXPECT_FALSE(watcher.running());
}

TEST_F(WatcherTest, StopAtOnceAfterRunStillEndsTheStream) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  const long before = handler.use_count();
  // Repeated, because the race it guards against (a stop issued before the
  // worker's loop runs) is lost on most single tries.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(watcher.run().has_value());
    ASSERT_TRUE(watcher.running());
    EXPECT_EQ(handler.use_count(), before + 1);
    watcher.stop();
    ASSERT_FALSE(watcher.running());
    ASSERT_EQ(handler.use_count(), before) << "round " << i;
  }
}

TEST_F(WatcherTest, ChangesReachTheHandler) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
  ASSERT_TRUE(watcher.running());

  write_file(dir / "a.txt", "x");
  EXPECT_TRUE(seen->wait_for_line(dir / "a.txt: create/file")) << seen->dump();
  write_file(dir / "a.txt", "more");
  EXPECT_TRUE(seen->wait_for_line(dir / "a.txt: modify/data/content"))
      << seen->dump();
  fs::create_directory(dir / "s");
  EXPECT_TRUE(seen->wait_for_line(dir / "s: create/folder")) << seen->dump();
  write_file(dir / "s/f", "x");
  EXPECT_TRUE(seen->wait_for_line(dir / "s/f: create/file")) << seen->dump();
  fs::remove(dir / "a.txt");
  EXPECT_TRUE(seen->wait_for_line(dir / "a.txt: remove/file")) << seen->dump();
}

TEST_F(WatcherTest, AFlatWatchReportsChildrenButNotGrandchildren) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir.path(), RecursionMode::NonRecursive).has_value());
  fs::create_directory(dir / "s");
  ASSERT_TRUE(seen->wait_for_line(dir / "s: create/folder")) << seen->dump();
  write_file(dir / "s/deep", "x");
  // Changes reach the handler in the order they were made, so once the
  // later child shows, the grandchild has been filtered, not delayed.
  write_file(dir / "marker", "x");
  ASSERT_TRUE(seen->wait_for_line(dir / "marker: create/file")) << seen->dump();
  for (const std::string& line : seen->lines()) {
    EXPECT_EQ(line.find(dir / "s/deep"), std::string::npos) << line;
  }
}

TEST_F(WatcherTest, TheHandlerCountIsBackAfterEveryStop) {
  const long alone = handler.use_count();
  {
    FsEventWatcher watcher(handler);
    EXPECT_EQ(handler.use_count(), alone + 1);
    ASSERT_TRUE(
        watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
    EXPECT_EQ(handler.use_count(), alone + 2);
    watcher.stop();
    EXPECT_EQ(handler.use_count(), alone + 1);
    ASSERT_TRUE(watcher.run().has_value());
    EXPECT_EQ(handler.use_count(), alone + 2);
    ASSERT_TRUE(watcher.unwatch_path(dir.path()).has_value());
    EXPECT_FALSE(watcher.running());
    EXPECT_EQ(handler.use_count(), alone + 1);
  }
  EXPECT_EQ(handler.use_count(), alone);
}

TEST_F(WatcherTest, DestroyingARunningWatcherStopsItsStream) {
  const long alone = handler.use_count();
  {
    FsEventWatcher watcher(handler);
    ASSERT_TRUE(
        watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
    ASSERT_EQ(handler.use_count(), alone + 2);
  }
  // The worker's reference went with its StreamContext, before the stop in
  // the destructor returned.
  EXPECT_EQ(handler.use_count(), alone);
}

// Writers that go on until the watcher has stopped: the loop never runs
// out of input, so a stop that waited for an idle loop would never return.
TEST_F(WatcherTest, StopEndsAStreamThatNeverRunsOutOfInput) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
  std::atomic<bool> stopped{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string path = dir / ("busy" + std::to_string(i));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) return;
      while (!stopped.load()) {
        if (::write(fd, "x", 1) != 1) break;
      }
      ::close(fd);
    });
  }
  ASSERT_TRUE(seen->wait_for_line(dir / "busy0: modify/data/content"))
      << seen->dump();
  EXPECT_TRUE(watcher.unwatch_path(dir.path()).has_value());
  stopped.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_FALSE(watcher.running());
}

// A handler that, on its first call, says so and then blocks until the test
// opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex
  bool open = false;     // guarded by mutex
  std::atomic<bool> first_call_returned{false};
};

class BlockingFn : public EventFn {
 public:
  explicit BlockingFn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void handle(Result<Event, WatchError> /*result*/) override {
    if (calls_++ != 0) return;
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [this] { return gate_->open; });
    gate_->first_call_returned = true;
  }

 private:
  std::shared_ptr<Gate> gate_;
  int calls_ = 0;
};

TEST_F(WatcherTest, StopWaitsForTheCallbackInProgress) {
  auto gate = std::make_shared<Gate>();
  EventHandler blocking =
      std::make_shared<SharedEventFn>(std::make_unique<BlockingFn>(gate));
  const long alone = blocking.use_count();
  FsEventWatcher watcher(blocking);
  ASSERT_TRUE(
      watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
  write_file(dir / "a", "x");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_until(lock, Clock::now() + kDeadline,
                                         [&] { return gate->entered; }));
  }

  // The watcher belongs to the stopping thread until it is joined.
  std::atomic<bool> stop_began{false};
  std::atomic<bool> stop_returned{false};
  bool callback_done_at_return = false;
  std::thread stopper([&] {
    stop_began = true;
    watcher.stop();
    callback_done_at_return = gate->first_call_returned;
    stop_returned = true;
  });
  const auto until = Clock::now() + kDeadline;
  while (!stop_began && Clock::now() < until) std::this_thread::yield();
  // The handler is still held at the gate, so the stop cannot be over.
  EXPECT_FALSE(stop_returned);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  stopper.join();
  EXPECT_TRUE(callback_done_at_return);
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(blocking.use_count(), alone + 1);
}

TEST_F(WatcherTest, NoTwoWorkersRunAtOnce) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir / "a", RecursionMode::Recursive).has_value());
  const long idle = handler.use_count() - 1;

  // Each running stream holds one handler reference in its StreamContext
  // from before its worker enters the run loop until after it has left it,
  // so the count above the idle value is the number of live workers.
  std::atomic<bool> done{false};
  std::atomic<long> most{0};
  std::atomic<long> samples_with_a_stream{0};
  std::thread sampler([&] {
    while (!done) {
      const long live = handler.use_count() - idle;
      if (live > most) most = live;
      if (live == 1) ++samples_with_a_stream;
    }
  });
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(
        watcher.watch_path(dir / "b", RecursionMode::Recursive).has_value());
    ASSERT_TRUE(watcher.unwatch_path(dir / "b").has_value());
  }
  done = true;
  sampler.join();
  EXPECT_EQ(most, 1);
  EXPECT_GT(samples_with_a_stream, 0);

  write_file(dir / "a/after", "x");
  EXPECT_TRUE(seen->wait_for_line(dir / "a/after: create/file"))
      << seen->dump();
}

TEST_F(WatcherTest, UnwatchingAPathNeverAddedKeepsReporting) {
  fs::create_directories(dir / "w");
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir / "w", RecursionMode::Recursive).has_value());
  EXPECT_TRUE(is_error(watcher.unwatch_path(dir / "other"),
                       WatchErrorKind::Tag::NoSuchWatch, {}));
  EXPECT_TRUE(watcher.running());
  write_file(dir / "w/f", "x");
  EXPECT_TRUE(seen->wait_for_line(dir / "w/f: create/file")) << seen->dump();
}

TEST_F(WatcherTest, WatchingAMissingPathLeavesANewWatcherIdle) {
  FsEventWatcher watcher(handler);
  const long before = handler.use_count();
  EXPECT_TRUE(
      is_error(watcher.watch_path(dir / "none", RecursionMode::Recursive),
               WatchErrorKind::Tag::NoSuchPath, {dir / "none"}));
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(handler.use_count(), before);
}

TEST_F(WatcherTest, UnwatchingTheOnlyPathLeavesTheWatcherIdle) {
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(
      watcher.watch_path(dir.path(), RecursionMode::Recursive).has_value());
  EXPECT_TRUE(watcher.unwatch_path(dir.path()).has_value());
  EXPECT_FALSE(watcher.running());
  EXPECT_TRUE(is_error(watcher.unwatch_path(dir.path()),
                       WatchErrorKind::Tag::NoSuchWatch, {}));
  EXPECT_FALSE(watcher.running());
}

// Fails after its first call, and counts the calls that got through.
class FailingFn : public EventFn {
 public:
  explicit FailingFn(std::shared_ptr<std::atomic<int>> calls)
      : calls_(std::move(calls)) {}
  void handle(Result<Event, WatchError> /*result*/) override {
    ++*calls_;
    throw std::runtime_error("handler broke");
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

// Polls the captured text until it holds want or the deadline passes.
bool wait_for_text(const std::function<std::string()>& read,
                   const std::string& want) {
  const auto until = Clock::now() + kDeadline;
  while (Clock::now() < until) {
    if (read().find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(WatcherTest, APoisonedHandlerStaysPoisonedAcrossARestart) {
#if !defined(__linux__)
  // The captured text is read back through /proc/self/fd, which only Linux
  // has; macOS's /dev/fd would share the capture's offset, at its end.
  GTEST_SKIP() << "reads standard error back through /proc/self/fd";
#endif
  fs::create_directories(dir / "w");
  fs::create_directories(dir / "v");
  auto calls = std::make_shared<std::atomic<int>>(0);
  EventHandler failing =
      std::make_shared<SharedEventFn>(std::make_unique<FailingFn>(calls));
  FsEventWatcher watcher(failing);
  ASSERT_TRUE(
      watcher.watch_path(dir / "w", RecursionMode::Recursive).has_value());
  ASSERT_TRUE(
      watcher.watch_path(dir / "v", RecursionMode::Recursive).has_value());

  test::StderrCapture err;
  // Standard error is a file now; its text so far, without restoring it.
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", STDERR_FILENO);
  const std::string err_path = name;
  auto read_err = [&] {
    std::ifstream in(err_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  write_file(dir / "w/first", "x");
  ASSERT_TRUE(wait_for_text(read_err, "treewatch: handler broke\n"));
  ASSERT_TRUE(watcher.unwatch_path(dir / "v").has_value());
  write_file(dir / "w/second", "x");
  ASSERT_TRUE(wait_for_text(read_err, "treewatch: lock not to be poisoned\n"));
  watcher.stop();
  const std::string text = err.finish();
  EXPECT_EQ(*calls, 1) << text;
  std::lock_guard lock(failing->mutex);
  EXPECT_TRUE(failing->poisoned);
}

// What the worker announces: how often, and from which thread.
class Announcements {
 public:
  StreamStarted callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::thread::id thread_;
};

// The process's descriptors that name no file: inotify instances, epoll
// instances and eventfds, which only streams and their workers' run loops
// hold here.
int anonymous_descriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.native().rfind("anon_inode:", 0) == 0) ++count;
  }
  return count;
}

// An earlier test's worker closes its stream's instance and its run loop
// after that test's stop has returned; waits until it has.
bool descriptors_settled() {
  const auto until = Clock::now() + kDeadline;
  while (anonymous_descriptors() != 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The stream cannot start when the process has no descriptor left for it.
// The descriptor limit is lowered for the test and every free slot below it
// taken, then all is given back. A descriptor that an earlier test's worker
// closed in between would give the stream what it needs, so the test first
// waits for those closes.
TEST_F(WatcherTest, AStreamThatCannotStartIsAFailureOfRun) {
#if !defined(__linux__)
  // The descriptors are counted in /proc/self/fd, and the failure is the
  // Linux layer's; macOS's stream is the system's own.
  GTEST_SKIP() << "counts descriptors in /proc/self/fd";
#endif
#if defined(TREEWATCH_TEST_UBSAN)
  // The undefined-behaviour checker opens a pipe to test whether memory is
  // readable, and reports false faults once no descriptor is left.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour "
                  "checker";
#endif
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  const long before = handler.use_count();
  // run, and its two halves, where the failure is announced like a start
  // and thrown by finish_run.
  Announcements announced;
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"run", [&] { static_cast<void>(watcher.run()); }},
      {"start_run, finish_run",
       [&] {
         if (!watcher.start_run(announced.callback()).has_value()) return;
         if (!announced.wait()) return;
         static_cast<void>(watcher.finish_run());
       }},
  };
  for (const auto& [name, attempt] : ways) {
    ASSERT_TRUE(descriptors_settled())
        << anonymous_descriptors()
        << " descriptors of earlier streams are open";

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken.push_back(fd);
    }
    std::string message;
    try {
      attempt();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(message.rfind("failed to start the event stream: ", 0), 0U)
        << name << ": " << message;
    EXPECT_NE(message.find("no file descriptor left"), std::string::npos)
        << name << ": " << message;
    EXPECT_FALSE(watcher.running()) << name;
    EXPECT_EQ(handler.use_count(), before) << name;
  }
  EXPECT_EQ(announced.count(), 1);

  // With descriptors back, the same watcher starts and reports.
  ASSERT_TRUE(watcher.run().has_value());
  write_file(dir / "f", "x");
  EXPECT_TRUE(seen->wait_for_line(dir / "f: create/file")) << seen->dump();
}

// ----- a start that does not wait for the walk -----

// 1,200 directories, 30 of them 40 deep, so that the walk is not over
// before start_run returns on a quick machine.
std::vector<std::string> make_deep_tree(const TempDir& dir) {
  std::vector<std::string> leaves;
  for (int i = 0; i < 30; ++i) {
    std::string path = dir.path();
    path += "/t";
    path += std::to_string(i);
    for (int j = 0; j < 40; ++j) {
      path += "/d";
      path += std::to_string(j);
    }
    fs::create_directories(path);
    leaves.push_back(path);
  }
  return leaves;
}

TEST_F(WatcherTest, AStartIsAnnouncedOnceFromTheWorkerAfterTheWalk) {
  const std::vector<std::string> leaves = make_deep_tree(dir);
  FsEventWatcher watcher(handler);
  ASSERT_TRUE(watcher.add_watched_path(dir.path(), RecursionMode::Recursive)
                  .has_value());
  Announcements announced;
  ASSERT_TRUE(watcher.start_run(announced.callback()).has_value());
  EXPECT_TRUE(watcher.running());
  ASSERT_TRUE(announced.wait());
  EXPECT_NE(announced.thread(), std::this_thread::get_id());
  ASSERT_TRUE(watcher.finish_run().has_value());
  EXPECT_TRUE(watcher.running());
  // Announced only once every directory had its watch: the deepest ones
  // report at once.
  for (const std::string& leaf : leaves) write_file(leaf + "/f", "x");
  for (const std::string& leaf : leaves) {
    EXPECT_TRUE(seen->wait_for_line(leaf + "/f: create/file")) << leaf;
  }
  EXPECT_EQ(announced.count(), 1);
  watcher.stop();
  EXPECT_FALSE(watcher.running());
}

TEST_F(WatcherTest, StopOrTheDestructorFinishesAStartStillPending) {
  make_deep_tree(dir);
  const long alone = handler.use_count();
  for (const bool destroy : {false, true}) {
    auto watcher = std::make_unique<FsEventWatcher>(handler);
    ASSERT_TRUE(watcher->add_watched_path(dir.path(), RecursionMode::Recursive)
                    .has_value());
    Announcements announced;
    ASSERT_TRUE(watcher->start_run(announced.callback()).has_value());
    if (destroy) {
      watcher.reset();
    } else {
      watcher->stop();
      EXPECT_FALSE(watcher->running());
      // Nothing is left for finish_run, and it says so without a failure.
      EXPECT_TRUE(watcher->finish_run().has_value());
      EXPECT_FALSE(watcher->running());
      watcher.reset();
    }
    // The stream and its context were released before stop returned; the
    // announcement was made before the stop could take the hand-over.
    EXPECT_EQ(handler.use_count(), alone) << "destroy " << destroy;
    EXPECT_EQ(announced.count(), 1) << "destroy " << destroy;
  }
}

TEST_F(WatcherTest, StartOnAnEmptySetIsNoSuchPathAndAnnouncesNothing) {
  FsEventWatcher watcher(handler);
  Announcements announced;
  EXPECT_TRUE(is_error(watcher.start_run(announced.callback()),
                       WatchErrorKind::Tag::NoSuchPath, {}));
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(announced.count(), 0);
}

}  // namespace
}  // namespace treewatch
