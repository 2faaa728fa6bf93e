#pragma once

// The run loop's side of the contract with what it runs: a source is an
// object the loop calls on its own thread, when the source's file
// descriptor is readable or when the source asked to be called. The loop
// knows nothing else about its sources.
#include "platform/linux/core_services.h"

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

enum class FdCondition : unsigned char {
  Readable,  // data to read
  Priority,  // an exceptional condition, such as a changed mount table
  // Data to read on a descriptor that many loops wait on, any one of which
  // reads for all: the kernel wakes one loop that sleeps, not every one.
  SharedReadable,
};

// Loop thread, or any thread while the loop does not run. The loop calls
// source->perform() whenever fd meets the condition (level-triggered).
// Returns the errno of the failure, or 0.
int run_loop_add_fd(CFRunLoopRef loop, int fd, RunLoopSource* source,
                    FdCondition condition = FdCondition::Readable) noexcept;

// Loop thread. The loop calls source->perform() once, after delay_ms have
// passed; a second request before then keeps the earlier time.
void run_loop_perform_after(CFRunLoopRef loop, RunLoopSource* source,
                            int delay_ms) noexcept;

// Loop thread, or any thread while the loop does not run. After it returns
// the loop never calls the source again, even for readiness it had already
// collected in the current turn.
void run_loop_remove(CFRunLoopRef loop, RunLoopSource* source) noexcept;

// Any thread. The loop calls source->perform() once, soon, on its thread;
// several requests before that call make one call.
void run_loop_signal(CFRunLoopRef loop, RunLoopSource* source) noexcept;

}  // namespace treewatch
