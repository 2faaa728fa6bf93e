#pragma once

// What every run loop of ours keeps, whatever it sleeps on: the stop
// request, the "waiting" flag, the sources that asked to be called, and the
// turns in progress. Each platform derives its loop from this object and
// supplies the sleep and the wake-up.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/cf/cf_object.h"
#include "platform/common/run_loop.h"

struct CFRunLoopObject : treewatch::CFObject {
  // Loop thread. Takes turns until a stop request, sleeping only in a turn
  // that found nothing ready, so that "waiting" is never true while work is
  // pending.
  virtual void run();
  // Any thread. Ends the current sleep of the loop, or the next one.
  virtual void wake() const noexcept = 0;
  // Any thread.
  virtual void request_stop();

  // Loop thread. Calls each of due; a source removed meanwhile is skipped.
  void perform(std::vector<treewatch::RunLoopSource*>& due);
  // Any thread. The sources signalled since the last call.
  std::vector<treewatch::RunLoopSource*> take_signalled();
  // Loop thread. The loop calls source no more for its signals, including
  // one being served in a turn now in progress.
  void forget(treewatch::RunLoopSource* source) noexcept;

  // Any thread.
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop_requested{false};
  // Held by request_stop from setting the flag to the wake-up, and taken by
  // run before it returns: the loop, which its thread may destroy as soon
  // as run returns, outlives every stop request in progress.
  std::mutex stop_mutex;

  // Any thread, under signal_mutex.
  std::mutex signal_mutex;
  std::vector<treewatch::RunLoopSource*> signalled;

 protected:
  // Loop thread. Dispatches what is ready, first sleeping until something
  // is when block is true; returns whether anything was dispatched or woke
  // the loop.
  virtual bool take_turn(bool block) = 0;

 private:
  // Loop thread. The sources of each turn in progress (one per nested
  // run), so that a source removed during the turn is not called
  // afterwards.
  std::vector<std::vector<treewatch::RunLoopSource*>*> turns_;
};
