// Many streams in one process share one inotify instance: each still
// reports its own tree in full, one's end never disturbs another, and once
// all have ended nothing of them is left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/inotify_limits.h"
#include "test/cpp/platform/shared_inotify.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

TEST(SharedInotify, StreamsOfOneTreeHoldOneKernelWatchPerDirectory) {
  constexpr int kStreams = 1000;
  TempDir root;
  const std::vector<std::string> dirs = {root.path(), root / "a", root / "b",
                                         root / "a/c"};
  for (std::size_t i = 1; i < dirs.size(); ++i) make_dir(dirs[i]);
  std::vector<std::unique_ptr<StreamThread>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(
        std::make_unique<StreamThread>(std::vector<std::string>{root.path()}));
    ASSERT_TRUE(streams.back()->start_ok()) << streams.back()->start_failure();
  }
  const InotifyUse use = inotify_use();
  EXPECT_EQ(use.instances, 1);
  // Every directory of the tree, and the root's parent, which tells of the
  // root itself being removed or replaced.
  EXPECT_EQ(use.watches, static_cast<int>(dirs.size()) + 1);
  write_file(root / "a/c/f", "x");
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(streams[i]->seen().wait_for(root / "a/c/f", kCreated | kFile))
        << "stream " << i << ": " << streams[i]->seen().dump();
  }
}

// Two streams whose watches overlap; the first ends, and the second must
// still see everything in the part they shared.
struct OverlapCase {
  const char* name;
  const char* first;  // relative to the tree's root; "" for the root
  const char* second;
};

class Overlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(Overlap, TheOtherStreamKeepsWatchingWhenOneEnds) {
  TempDir root;
  make_dir(root / "sub");
  make_dir(root / "sub/deep");
  const auto at = [&](const char* rel) {
    return *rel == '\0' ? root.path() : root / rel;
  };
  auto first = std::make_unique<StreamThread>(
      std::vector<std::string>{at(GetParam().first)});
  StreamThread second({at(GetParam().second)});
  ASSERT_TRUE(first->start_ok() && second.start_ok());
  first.reset();
  // What only the first stream watched is let go, what both did stays: the
  // second's directories and the anchor on its parent are left.
  EXPECT_EQ(inotify_use().watches,
            static_cast<int>(second.watches_after_start()) + 1);
  write_file(root / "sub/deep/f", "x");
  make_dir(root / "sub/new");
  write_file(root / "sub/new/g", "x");
  EXPECT_TRUE(
      second.seen().wait_for_sequence({{root / "sub/deep/f", kCreated | kFile},
                                       {root / "sub/new/g", kCreated | kFile}}))
      << second.seen().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Watches, Overlap,
    ::testing::Values(OverlapCase{"same_tree", "", ""},
                      OverlapCase{"first_holds_the_other", "", "sub"},
                      OverlapCase{"first_inside_the_other", "sub", ""},
                      OverlapCase{"first_deeper_inside", "sub/deep", "sub"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SharedInotify, ADirectoryBothWatchIsRemovedAndMadeAgainForBoth) {
  TempDir root;
  make_dir(root / "sub");
  StreamThread a({root.path()});
  StreamThread b({root.path()});
  ASSERT_TRUE(a.start_ok() && b.start_ok());
  ASSERT_EQ(rmdir((root / "sub").c_str()), 0);
  make_dir(root / "sub");
  write_file(root / "sub/f", "x");
  for (StreamThread* s : {&a, &b}) {
    EXPECT_TRUE(s->seen().wait_for_sequence({{root / "sub", kRemoved | kDir},
                                             {root / "sub", kCreated | kDir},
                                             {root / "sub/f", kCreated}}))
        << s->seen().dump();
  }
}

TEST(SharedInotify, EveryStreamGetsItsRescanWhenTheSharedQueueOverflows) {
  const long limit = inotify_queue_limit();
  if (limit <= 0 || limit > 200000) {
    GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit
                 << "; overflowing it would take too long";
  }
  TempDir busy;
  TempDir quiet;
  StreamThread a({busy.path()}, {.hold_before_run = true});
  StreamThread b({quiet.path()}, {.hold_before_run = true});
  ASSERT_TRUE(a.start_ok() && b.start_ok());
  for (long i = 0; i <= limit + 10; ++i) {
    write_file(busy / ("f" + std::to_string(i)), "");
  }
  make_dir(quiet / "made_meanwhile");
  a.release();
  b.release();
  for (auto [stream, root] : {std::pair{&a, busy.path()}, {&b, quiet.path()}}) {
    EXPECT_TRUE(stream->seen().wait_for(
        root, kRescan | kFSEventStreamEventFlagKernelDropped))
        << stream->seen().dump();
  }
  // The resync watches what was made while events were lost.
  write_file(quiet / "made_meanwhile/f", "x");
  EXPECT_TRUE(b.seen().wait_for(quiet / "made_meanwhile/f", kCreated | kFile))
      << b.seen().dump();
}

// Two streams on one loop wait on the same shared descriptor there.
TEST(SharedInotify, TwoStreamsOnOneLoopBothReport) {
  TempDir a;
  TempDir b;
  Collector seen[2];
  const auto callback = [](ConstFSEventStreamRef, void* info, std::size_t count,
                           void* paths, const FSEventStreamEventFlags flags[],
                           const FSEventStreamEventId ids[]) {
    for (std::size_t i = 0; i < count; ++i) {
      static_cast<Collector*>(info)->add(
          Record{static_cast<char**>(paths)[i], flags[i], ids[i]});
    }
  };
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<int> started{-1};
  std::thread thread([&] {
    FSEventStreamRef streams[2];
    int ok = 0;
    for (int i = 0; i < 2; ++i) {
      CFMutableArrayRef list =
          CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      CFStringRef path = CFStringCreateWithCString(
          nullptr, (i == 0 ? a : b).path().c_str(), kCFStringEncodingUTF8);
      CFArrayAppendValue(list, path);
      CFRelease(path);
      FSEventStreamContext context{0, &seen[i], nullptr, nullptr, nullptr};
      streams[i] = FSEventStreamCreate(nullptr, callback, &context, list,
                                       kFSEventStreamEventIdSinceNow, 0.0,
                                       kFSEventStreamCreateFlagFileEvents);
      CFRelease(list);
      FSEventStreamScheduleWithRunLoop(streams[i], CFRunLoopGetCurrent(),
                                       kCFRunLoopDefaultMode);
      ok += FSEventStreamStart(streams[i]) != 0 ? 1 : 0;
    }
    loop = CFRunLoopGetCurrent();
    started = ok;
    if (ok == 2) CFRunLoopRun();
    for (FSEventStreamRef stream : streams) {
      FSEventStreamStop(stream);
      FSEventStreamInvalidate(stream);
      FSEventStreamRelease(stream);
    }
  });
  while (started.load() < 0) std::this_thread::yield();
  EXPECT_EQ(started.load(), 2) << stream_start_failure();
  if (started.load() == 2) {
    write_file(a / "f", "x");
    write_file(b / "g", "x");
    EXPECT_TRUE(seen[0].wait_for(a / "f", kCreated | kFile)) << seen[0].dump();
    EXPECT_TRUE(seen[1].wait_for(b / "g", kCreated | kFile)) << seen[1].dump();
    while (!CFRunLoopIsWaiting(loop.load())) std::this_thread::yield();
    CFRunLoopStop(loop.load());
  }
  thread.join();
}

TEST(SharedInotify, DescriptorsAndThreadsAreBackOnceEveryStreamHasEnded) {
  TempDir root;
  make_dir(root / "sub");
  // A sanitizer's runtime starts a thread of its own with the first thread
  // the program makes; that one is there before the count. Threads are
  // compared by their ids: one of an earlier test may still be on its way
  // out while this one counts.
  std::thread([] {}).join();
  const std::set<std::string> threads = task_ids();
  const int fds = open_descriptors();
  {
    std::vector<std::unique_ptr<StreamThread>> streams;
    for (int i = 0; i < 50; ++i) {
      const std::string path = i % 2 == 0 ? root.path() : root / "sub";
      streams.push_back(
          std::make_unique<StreamThread>(std::vector<std::string>{path}));
      ASSERT_TRUE(streams.back()->start_ok());
    }
    EXPECT_EQ(inotify_use().instances, 1);
  }
  EXPECT_EQ(inotify_use().instances, 0);
  EXPECT_EQ(open_descriptors(), fds);
  // The streams' threads are joined, but may still be listed for a moment.
  const auto new_thread = [&] {
    const std::set<std::string> now = task_ids();
    return !std::includes(threads.begin(), threads.end(), now.begin(),
                          now.end());
  };
  const auto settled =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (new_thread() && std::chrono::steady_clock::now() < settled) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(new_thread());
  // And a stream after all that starts afresh.
  StreamThread again({root.path()});
  ASSERT_TRUE(again.start_ok()) << again.start_failure();
  write_file(root / "sub/f", "x");
  EXPECT_TRUE(again.seen().wait_for(root / "sub/f", kCreated | kFile))
      << again.seen().dump();
}

}  // namespace
}  // namespace treewatch::test
