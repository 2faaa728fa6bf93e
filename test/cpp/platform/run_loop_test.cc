// The run loop: stopping it before and during a run, its waiting state as
// another thread sees it, and what it calls on which thread.
#include "platform/linux/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/fsevents.h"

namespace treewatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// Polls cond until it holds or the deadline passes.
template <class Cond>
bool eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A run loop on a thread of its own; the thread ends when the loop's run
// returns, which the test observes through done.
class LoopThread {
 public:
  // before_run and after_run run on the loop's thread, around its run; the
  // loop itself ends with the thread.
  explicit LoopThread(std::function<void(CFRunLoopRef)> before_run = {},
                      std::function<void(CFRunLoopRef)> after_run = {}) {
    std::promise<CFRunLoopRef> ready;
    auto got = ready.get_future();
    thread_ = std::thread([this, &ready, before_run, after_run] {
      CFRunLoopRef loop = CFRunLoopGetCurrent();
      id_ = std::this_thread::get_id();
      if (before_run) before_run(loop);
      ready.set_value(loop);
      CFRunLoopRun();
      if (after_run) after_run(loop);
      done_.set_value();
    });
    loop_ = got.get();
    finished_ = done_.get_future();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    if (!returned()) {
      while (!CFRunLoopIsWaiting(loop_)) std::this_thread::yield();
      CFRunLoopStop(loop_);
    }
    thread_.join();
  }

  CFRunLoopRef loop() const { return loop_; }
  std::thread::id id() const { return id_; }
  bool returns_in_time() {
    return finished_.wait_for(kDeadline) == std::future_status::ready;
  }
  bool returned() {
    return finished_.wait_for(0s) == std::future_status::ready;
  }

 private:
  std::thread thread_;
  CFRunLoopRef loop_ = nullptr;
  std::thread::id id_;
  std::promise<void> done_;
  std::future<void> finished_;
};

// A source that counts its calls and may hold the loop inside one.
class CountingSource : public RunLoopSource {
 public:
  void perform() noexcept override {
    thread = std::this_thread::get_id();
    inside.store(true);
    while (hold.load()) std::this_thread::yield();
    inside.store(false);
    calls.fetch_add(1);
    if (then) then();
  }
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::thread::id thread;
  std::function<void()> then;
};

TEST(RunLoop, OnePerThreadAndTheSameOnEachCall) {
  CFRunLoopRef here = CFRunLoopGetCurrent();
  EXPECT_EQ(CFRunLoopGetCurrent(), here);
  CFRunLoopRef there = nullptr;
  std::thread([&] { there = CFRunLoopGetCurrent(); }).join();
  EXPECT_NE(there, here);
}

TEST(RunLoop, StopBeforeRunMakesTheRunReturn) {
  LoopThread t([](CFRunLoopRef loop) { CFRunLoopStop(loop); });
  EXPECT_TRUE(t.returns_in_time());
}

TEST(RunLoop, StopFromAnotherThreadEndsARunningLoop) {
  LoopThread t;
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  CFRunLoopStop(t.loop());
  EXPECT_TRUE(t.returns_in_time());
}

TEST(RunLoop, CanRunAgainAfterAStop) {
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<int> runs_returned{0};
  std::thread worker([&] {
    loop = CFRunLoopGetCurrent();
    CFRunLoopRun();
    runs_returned = 1;
    CFRunLoopRun();
    runs_returned = 2;
  });
  ASSERT_TRUE(eventually(
      [&] { return loop.load() != nullptr && CFRunLoopIsWaiting(loop) != 0; }));
  CFRunLoopStop(loop);
  ASSERT_TRUE(eventually([&] { return runs_returned.load() == 1; }));
  // The loop sleeps again in its second run, and stops again.
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(loop) != 0; }));
  CFRunLoopStop(loop);
  EXPECT_TRUE(eventually([&] { return runs_returned.load() == 2; }));
  worker.join();
}

TEST(RunLoop, NotWaitingWhenNotRunning) {
  // This thread's loop exists but does not run.
  EXPECT_FALSE(CFRunLoopIsWaiting(CFRunLoopGetCurrent()));
}

TEST(RunLoop, NotWaitingWhileASourceRuns) {
  CountingSource source;
  source.hold = true;
  LoopThread t;
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  run_loop_signal(t.loop(), &source);
  ASSERT_TRUE(eventually([&] { return source.inside.load(); }));
  EXPECT_FALSE(CFRunLoopIsWaiting(t.loop()));
  source.hold = false;
  EXPECT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  EXPECT_EQ(source.calls.load(), 1);
}

TEST(RunLoop, StopDuringACallbackEndsTheRunAfterIt) {
  CountingSource source;
  source.hold = true;
  LoopThread t;
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  run_loop_signal(t.loop(), &source);
  ASSERT_TRUE(eventually([&] { return source.inside.load(); }));
  CFRunLoopStop(t.loop());
  source.hold = false;
  EXPECT_TRUE(t.returns_in_time());
  EXPECT_EQ(source.calls.load(), 1);
}

TEST(RunLoop, ReadableDescriptorIsPerformedOnTheLoopThread) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CountingSource source;
  source.then = [&] {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  };
  LoopThread t(
      [&](CFRunLoopRef loop) {
        ASSERT_EQ(run_loop_add_fd(loop, fds[0], &source), 0);
      },
      [&](CFRunLoopRef loop) { run_loop_remove(loop, &source); });
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  // Level-triggered: one call per byte, as each call reads one.
  EXPECT_TRUE(eventually([&] { return source.calls.load() == 2; }));
  EXPECT_EQ(source.thread, t.id());
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  CFRunLoopStop(t.loop());
  ASSERT_TRUE(t.returns_in_time());
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoop, SourceRemovedByAnotherIsNotCalledInTheSameTurn) {
  CountingSource first;
  CountingSource second;
  CFRunLoopRef loop_of_t = nullptr;
  first.then = [&] { run_loop_remove(loop_of_t, &second); };
  second.then = [&] { run_loop_remove(loop_of_t, &first); };
  LoopThread t([&](CFRunLoopRef loop) {
    loop_of_t = loop;
    // Both are due in the loop's first turn.
    run_loop_signal(loop, &first);
    run_loop_signal(loop, &second);
  });
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  EXPECT_EQ(first.calls.load() + second.calls.load(), 1);
}

TEST(RunLoop, SignalsBeforeACallMakeOneCall) {
  CountingSource source;
  LoopThread t([&](CFRunLoopRef loop) {
    run_loop_signal(loop, &source);
    run_loop_signal(loop, &source);
  });
  ASSERT_TRUE(eventually([&] { return source.calls.load() >= 1; }));
  ASSERT_TRUE(eventually([&] { return CFRunLoopIsWaiting(t.loop()) != 0; }));
  EXPECT_EQ(source.calls.load(), 1);
}

}  // namespace
}  // namespace treewatch
