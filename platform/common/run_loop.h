#pragma once

// The run loop's side of the contract with what it runs, on every platform
// of ours: a source is an object the loop calls on its own thread, when what
// the source waits on is ready or when the source asked to be called. The
// loop knows nothing else about its sources. What a source can wait on is
// each platform's own: platform/linux/run_loop.h, platform/windows/run_loop.h.
#include "platform/cf/core_foundation.h"

namespace treewatch {

class RunLoopSource {
 public:
  RunLoopSource() = default;
  RunLoopSource(const RunLoopSource&) = delete;
  RunLoopSource& operator=(const RunLoopSource&) = delete;
  RunLoopSource(RunLoopSource&&) = delete;
  RunLoopSource& operator=(RunLoopSource&&) = delete;
  virtual ~RunLoopSource() = default;

  // Loop thread, inside CFRunLoopRun. Must not throw and must not block.
  virtual void perform() noexcept = 0;
};

// Any thread. The loop calls source->perform() once, soon, on its thread;
// several requests before that call make one call.
void run_loop_signal(CFRunLoopRef loop, RunLoopSource* source) noexcept;

}  // namespace treewatch
