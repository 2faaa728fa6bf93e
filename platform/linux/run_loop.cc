// One run loop per thread over epoll. An eventfd wakes the loop for a stop
// request or for a source that asked to be performed.
#include "platform/linux/run_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/common/run_loop_base.h"
#include "platform/unique_handle.h"

using treewatch::RunLoopSource;

struct EpollRunLoop final : CFRunLoopObject {
  EpollRunLoop();

  // Loop thread.
  void run() override;

  // Any thread.
  void request_stop() override;
  void wake() const noexcept override;

  // Written once by the constructor on the loop's thread.
  treewatch::UniqueFd epoll;
  treewatch::UniqueFd wake_fd;
  // Why epoll is missing, for the sources that then cannot be added.
  int epoll_error = 0;

  // Loop thread only (or while the loop does not run).
  // The descriptor each source waits on, and whether the loop owns it.
  struct Waited {
    int fd;
    treewatch::UniqueFd duplicate;
  };
  std::unordered_map<RunLoopSource*, Waited> sources;
  // Sources to perform once their time has come, soonest not kept first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, RunLoopSource*>>
      timers;

  // Used only when no epoll instance could be had: the loop then still
  // sleeps and can still be stopped, though it dispatches nothing.
  std::mutex fallback_mutex;
  std::condition_variable fallback_wake;

 protected:
  bool take_turn(bool block) override;

 private:
  void run_without_epoll();
  // Moves the timers that are due into due; returns how long the loop may
  // sleep before the next one, in milliseconds (-1: no timer).
  int collect_timers(std::vector<RunLoopSource*>& due);
};

namespace {

constexpr int kMaxEvents = 64;

// Marks the eventfd's epoll entry; sources have their own pointer there.
RunLoopSource* const kWakeMark = nullptr;

EpollRunLoop* current_loop() {
  // The reference lives as long as the thread. Nothing else owns it.
  thread_local treewatch::UniqueCF<CFRunLoopRef> loop(new EpollRunLoop());
  return static_cast<EpollRunLoop*>(loop.get());
}

}  // namespace

EpollRunLoop::EpollRunLoop() : epoll(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll) {
    epoll_error = errno;
    return;
  }
  wake_fd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = kWakeMark;
  if (!wake_fd ||
      epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake_fd.get(), &event) != 0) {
    epoll_error = errno;
    epoll.reset();
  }
}

void EpollRunLoop::wake() const noexcept {
  if (!wake_fd) return;
  const std::uint64_t one = 1;
  // A full counter already means a pending wake-up, so a failed write
  // loses nothing.
  [[maybe_unused]] const ssize_t n = write(wake_fd.get(), &one, sizeof one);
}

void EpollRunLoop::request_stop() {
  std::lock_guard stopping(stop_mutex);
  stop_requested.store(true, std::memory_order_release);
  if (epoll) {
    wake();
  } else {
    // Taking the mutex orders the flag before the sleeper's next check.
    { std::lock_guard lock(fallback_mutex); }
    fallback_wake.notify_all();
  }
}

void EpollRunLoop::run() {
  if (!epoll) {
    run_without_epoll();
  } else {
    // Straight back to sleep after each turn, with no look without sleeping
    // first: readiness that came meanwhile ends the sleep at once, and the
    // look would cost a system call per wake-up. "waiting" is therefore set
    // from the moment the loop goes to sleep, even when it is woken at once.
    while (!stop_requested.exchange(false, std::memory_order_acq_rel)) {
      take_turn(true);
    }
  }
  const std::lock_guard no_stop_in_progress(stop_mutex);
}

void EpollRunLoop::run_without_epoll() {
  std::unique_lock lock(fallback_mutex);
  waiting.store(true);
  fallback_wake.wait(
      lock, [this] { return stop_requested.load(std::memory_order_acquire); });
  waiting.store(false);
  stop_requested.store(false);
}

// Returns whether anything was dispatched.
bool EpollRunLoop::take_turn(bool block) {
  std::vector<RunLoopSource*> due = take_signalled();
  std::array<epoll_event, kMaxEvents> events{};
  const int sleep_ms = collect_timers(due);
  // Sources already due are not kept waiting for a sleep.
  if (!due.empty()) block = false;
  if (block) waiting.store(true);
  const int n =
      epoll_wait(epoll.get(), events.data(), kMaxEvents, block ? sleep_ms : 0);
  if (block) waiting.store(false);
  if (n == 0 && block) collect_timers(due);
  for (int i = 0; i < n; ++i) {
    RunLoopSource* source = static_cast<RunLoopSource*>(events[i].data.ptr);
    if (source == kWakeMark) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r =
          read(wake_fd.get(), &count, sizeof count);
    } else if (std::find(due.begin(), due.end(), source) == due.end()) {
      due.push_back(source);
    }
  }
  if (due.empty()) return n > 0;
  perform(due);
  return true;
}

int EpollRunLoop::collect_timers(std::vector<RunLoopSource*>& due) {
  if (timers.empty()) return -1;
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  std::erase_if(timers, [&](const auto& timer) {
    if (timer.first > now) {
      next = std::min(next, timer.first);
      return false;
    }
    if (std::find(due.begin(), due.end(), timer.second) == due.end()) {
      due.push_back(timer.second);
    }
    return true;
  });
  if (timers.empty()) return -1;
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<decltype(wait)>(wait, 1));
}

CFRunLoopRef CFRunLoopGetCurrent() { return current_loop(); }

void CFRunLoopRun() { current_loop()->run(); }

namespace treewatch {

int run_loop_add_fd(CFRunLoopRef base, int fd, RunLoopSource* source,
                    FdCondition condition) noexcept {
  if (base == nullptr || source == nullptr) return EINVAL;
  auto* const loop = static_cast<EpollRunLoop*>(base);
  if (!loop->epoll) return loop->epoll_error;
  epoll_event event{};
  event.events = condition == FdCondition::Priority ? EPOLLPRI : EPOLLIN;
  if (condition == FdCondition::SharedReadable) event.events |= EPOLLEXCLUSIVE;
  event.data.ptr = source;
  int added = epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, fd, &event);
  if (added != 0 && errno == EINVAL &&
      condition == FdCondition::SharedReadable) {
    // A kernel older than 4.5 wakes every loop instead; each finds the
    // queue read already, and nothing is lost.
    event.events = EPOLLIN;
    added = epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, fd, &event);
  }
  treewatch::UniqueFd duplicate;
  if (added != 0 && errno == EEXIST) {
    // Another source of this loop waits on the same descriptor (two streams
    // scheduled on one loop share the process's inotify instance); epoll
    // takes a duplicate as an entry of its own.
    duplicate.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return errno;
    fd = duplicate.get();
    added = epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, fd, &event);
  }
  if (added != 0) return errno;
  try {
    loop->sources.emplace(source,
                          EpollRunLoop::Waited{fd, std::move(duplicate)});
  } catch (...) {
    epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    return ENOMEM;
  }
  return 0;
}

void run_loop_remove(CFRunLoopRef base, RunLoopSource* source) noexcept {
  if (base == nullptr) return;
  auto* const loop = static_cast<EpollRunLoop*>(base);
  if (auto it = loop->sources.find(source); it != loop->sources.end()) {
    if (loop->epoll) {
      epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    }
    loop->sources.erase(it);
  }
  std::erase_if(loop->timers,
                [&](const auto& timer) { return timer.second == source; });
  loop->forget(source);
}

void run_loop_perform_after(CFRunLoopRef base, RunLoopSource* source,
                            int delay_ms) noexcept {
  if (base == nullptr || source == nullptr) return;
  auto* const loop = static_cast<EpollRunLoop*>(base);
  const auto when = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::max(delay_ms, 0));
  for (auto& timer : loop->timers) {
    if (timer.second == source) {
      timer.first = std::min(timer.first, when);
      return;
    }
  }
  try {
    loop->timers.emplace_back(when, source);
  } catch (...) {
    // Without memory for a timer the source is performed at once instead.
    run_loop_signal(loop, source);
  }
}

}  // namespace treewatch
