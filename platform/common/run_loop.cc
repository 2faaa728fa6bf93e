// The parts of a run loop that do not depend on how it sleeps.
#include <algorithm>

#include "platform/common/run_loop_base.h"

using treewatch::RunLoopSource;

void CFRunLoopObject::run() {
  while (!stop_requested.exchange(false, std::memory_order_acq_rel)) {
    if (!take_turn(false)) take_turn(true);
  }
  const std::lock_guard no_stop_in_progress(stop_mutex);
}

void CFRunLoopObject::request_stop() {
  const std::lock_guard stopping(stop_mutex);
  stop_requested.store(true, std::memory_order_release);
  wake();
}

void CFRunLoopObject::perform(std::vector<RunLoopSource*>& due) {
  turns_.push_back(&due);
  for (RunLoopSource*& source : due) {
    // Copied out first: perform() may remove sources, which clears their
    // entries in this list.
    RunLoopSource* const current = source;
    if (current != nullptr) current->perform();
  }
  turns_.pop_back();
}

std::vector<RunLoopSource*> CFRunLoopObject::take_signalled() {
  std::vector<RunLoopSource*> taken;
  const std::lock_guard lock(signal_mutex);
  taken.swap(signalled);
  return taken;
}

void CFRunLoopObject::forget(RunLoopSource* source) noexcept {
  for (std::vector<RunLoopSource*>* turn : turns_) {
    std::replace(turn->begin(), turn->end(), source,
                 static_cast<RunLoopSource*>(nullptr));
  }
  const std::lock_guard lock(signal_mutex);
  std::erase(signalled, source);
}

const CFRunLoopMode kCFRunLoopDefaultMode = CFStringCreateWithCString(
    nullptr, "kCFRunLoopDefaultMode", kCFStringEncodingUTF8);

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

void run_loop_signal(CFRunLoopRef loop, RunLoopSource* source) noexcept {
  if (loop == nullptr || source == nullptr) return;
  {
    const std::lock_guard lock(loop->signal_mutex);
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
