// One run loop per thread over epoll. An eventfd wakes the loop for a stop
// request or for a source that asked to be performed.
#include "platform/linux/run_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/linux/cf_object.h"
#include "platform/unique_handle.h"

using treewatch::RunLoopSource;

struct CFRunLoopObject : treewatch::CFObject {
  CFRunLoopObject();

  // Loop thread.
  void run();

  // Any thread.
  void request_stop();
  void wake() const noexcept;

  // Written once by the constructor on the loop's thread.
  treewatch::UniqueFd epoll;
  treewatch::UniqueFd wake_fd;
  // Why epoll is missing, for the sources that then cannot be added.
  int epoll_error = 0;

  // Any thread.
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop_requested{false};
  // Held by request_stop from setting the flag to the wake-up, and taken by
  // run before it returns: the loop, which its thread may destroy as soon
  // as run returns, outlives every stop request in progress.
  std::mutex stop_mutex;

  // Loop thread only (or while the loop does not run).
  // The descriptor each source waits on, and whether the loop owns it.
  struct Waited {
    int fd;
    treewatch::UniqueFd duplicate;
  };
  std::unordered_map<RunLoopSource*, Waited> sources;
  // The sources of each turn in progress (one per nested run), so that a
  // source removed during the turn is not called afterwards.
  std::vector<std::vector<RunLoopSource*>*> turns;
  // Sources to perform once their time has come, soonest not kept first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, RunLoopSource*>>
      timers;

  // Any thread, under signal_mutex.
  std::mutex signal_mutex;
  std::vector<RunLoopSource*> signalled;

  // Used only when no epoll instance could be had: the loop then still
  // sleeps and can still be stopped, though it dispatches nothing.
  std::mutex fallback_mutex;
  std::condition_variable fallback_wake;

 private:
  void take_turn();
  void run_without_epoll();
  // Moves the timers that are due into due; returns how long the loop may
  // sleep before the next one, in milliseconds (-1: no timer).
  int collect_timers(std::vector<RunLoopSource*>& due);
};

namespace {

constexpr int kMaxEvents = 64;

// Marks the eventfd's epoll entry; sources have their own pointer there.
RunLoopSource* const kWakeMark = nullptr;

CFRunLoopObject* current_loop() {
  // The reference lives as long as the thread. Nothing else owns it.
  thread_local treewatch::UniqueCF<CFRunLoopRef> loop(new CFRunLoopObject());
  return loop.get();
}

}  // namespace

CFRunLoopObject::CFRunLoopObject() : epoll(epoll_create1(EPOLL_CLOEXEC)) {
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

void CFRunLoopObject::wake() const noexcept {
  if (!wake_fd) return;
  const std::uint64_t one = 1;
  // A full counter already means a pending wake-up, so a failed write
  // loses nothing.
  [[maybe_unused]] const ssize_t n = write(wake_fd.get(), &one, sizeof one);
}

void CFRunLoopObject::request_stop() {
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

void CFRunLoopObject::run() {
  if (!epoll) {
    run_without_epoll();
  } else {
    // Straight back to sleep after each turn: readiness that came meanwhile
    // ends the sleep at once, and a look without sleeping first would cost
    // a system call per wake-up. "waiting" is therefore set from the moment
    // the loop goes to sleep, even when it is woken at once.
    while (!stop_requested.exchange(false, std::memory_order_acq_rel)) {
      take_turn();
    }
  }
  const std::lock_guard no_stop_in_progress(stop_mutex);
}

void CFRunLoopObject::run_without_epoll() {
  std::unique_lock lock(fallback_mutex);
  waiting.store(true);
  fallback_wake.wait(
      lock, [this] { return stop_requested.load(std::memory_order_acquire); });
  waiting.store(false);
  stop_requested.store(false);
}

void CFRunLoopObject::take_turn() {
  std::vector<RunLoopSource*> due;
  {
    std::lock_guard lock(signal_mutex);
    due.swap(signalled);
  }
  std::array<epoll_event, kMaxEvents> events{};
  const int sleep_ms = collect_timers(due);
  // Sources already due are not kept waiting for a sleep.
  const bool block = due.empty();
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
  if (due.empty()) return;
  turns.push_back(&due);
  for (RunLoopSource*& source : due) {
    // Copied out first: perform() may remove sources, which clears their
    // entries in this list.
    RunLoopSource* const current = source;
    if (current != nullptr) current->perform();
  }
  turns.pop_back();
}

int CFRunLoopObject::collect_timers(std::vector<RunLoopSource*>& due) {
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

const CFRunLoopMode kCFRunLoopDefaultMode = CFStringCreateWithCString(
    nullptr, "kCFRunLoopDefaultMode", kCFStringEncodingUTF8);

CFRunLoopRef CFRunLoopGetCurrent() { return current_loop(); }

void CFRunLoopRun() { current_loop()->run(); }

Boolean CFRunLoopIsWaiting(CFRunLoopRef loop) {
  return loop != nullptr && loop->waiting.load() ? 1 : 0;
}

// A stop that arrives while the loop is not running is kept, and the next
// CFRunLoopRun returns at once: a caller that raced with the loop's start
// must not be left waiting for a loop that never ends.
void CFRunLoopStop(CFRunLoopRef loop) {
  if (loop != nullptr) loop->request_stop();
}

namespace treewatch {

int run_loop_add_fd(CFRunLoopRef loop, int fd, RunLoopSource* source,
                    FdCondition condition) noexcept {
  if (loop == nullptr || source == nullptr) return EINVAL;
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
                          CFRunLoopObject::Waited{fd, std::move(duplicate)});
  } catch (...) {
    epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    return ENOMEM;
  }
  return 0;
}

void run_loop_remove(CFRunLoopRef loop, RunLoopSource* source) noexcept {
  if (loop == nullptr) return;
  if (auto it = loop->sources.find(source); it != loop->sources.end()) {
    if (loop->epoll) {
      epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    }
    loop->sources.erase(it);
  }
  std::erase_if(loop->timers,
                [&](const auto& timer) { return timer.second == source; });
  for (std::vector<RunLoopSource*>* turn : loop->turns) {
    std::replace(turn->begin(), turn->end(), source,
                 static_cast<RunLoopSource*>(nullptr));
  }
  std::lock_guard lock(loop->signal_mutex);
  std::erase(loop->signalled, source);
}

void run_loop_perform_after(CFRunLoopRef loop, RunLoopSource* source,
                            int delay_ms) noexcept {
  if (loop == nullptr || source == nullptr) return;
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

void run_loop_signal(CFRunLoopRef loop, RunLoopSource* source) noexcept {
  if (loop == nullptr || source == nullptr) return;
  {
    std::lock_guard lock(loop->signal_mutex);
    if (std::find(loop->signalled.begin(), loop->signalled.end(), source) ==
        loop->signalled.end()) {
      try {
        loop->signalled.push_back(source);
      } catch (...) {
        return;
      }
    }
  }
  loop->wake();
}

}  // namespace treewatch
