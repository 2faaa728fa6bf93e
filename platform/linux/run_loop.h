#pragma once

// What a source can wait on in the Linux run loop, which sleeps in
// epoll_wait: a file descriptor's readiness, or a time.
#include "platform/common/run_loop.h"

namespace treewatch {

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

}  // namespace treewatch
