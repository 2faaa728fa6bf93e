#pragma once

// What a source can wait on in the Windows run loop, which sleeps on one
// I/O completion port: the completion of an overlapped read of a handle.
#include <windows.h>

#include <cstdint>
#include <memory>

#include "platform/common/run_loop.h"

namespace treewatch {

class IoSource {
 public:
  IoSource() = default;
  IoSource(const IoSource&) = delete;
  IoSource& operator=(const IoSource&) = delete;
  IoSource(IoSource&&) = delete;
  IoSource& operator=(IoSource&&) = delete;
  virtual ~IoSource() = default;

  // Loop thread, inside CFRunLoopRun: an overlapped operation on the
  // source's handle ended with error (0 on success) after bytes bytes.
  virtual void completed(DWORD error, DWORD bytes) noexcept = 0;
};

// The key under which a handle's completions reach the loop; never reused
// within a loop, so that a completion that arrives after its source has
// gone finds no one.
using IoKey = std::uintptr_t;

// Loop thread, or any thread while the loop does not run. Ties handle, which
// must have been opened for overlapped I/O, to the loop for good; returns its
// key, or 0 (GetLastError says why).
IoKey run_loop_add_handle(CFRunLoopRef loop, HANDLE handle,
                          IoSource* source) noexcept;

// Loop thread. Completions for key that arrive from now on are dropped.
// A read still pending on the handle may be written by the system until its
// completion has been queued, so keep (its OVERLAPPED and buffer) is held
// until the loop takes that completion; null when no read is pending.
void run_loop_remove_handle(CFRunLoopRef loop, IoKey key,
                            std::shared_ptr<void> keep = nullptr) noexcept;

// Loop thread. A signal not yet served is forgotten.
void run_loop_remove(CFRunLoopRef loop, RunLoopSource* source) noexcept;

}  // namespace treewatch
