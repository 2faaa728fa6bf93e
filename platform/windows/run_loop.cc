// One run loop per thread over an I/O completion port. A packet with the
// wake key stands for a stop request or for sources that asked to be
// performed.
#include "platform/windows/run_loop.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/common/run_loop_base.h"
#include "platform/windows/win_handle.h"

using treewatch::IoKey;
using treewatch::IoSource;
using treewatch::RunLoopSource;

struct PortRunLoop final : CFRunLoopObject {
  PortRunLoop() = default;
  PortRunLoop(const PortRunLoop&) = delete;
  PortRunLoop& operator=(const PortRunLoop&) = delete;
  PortRunLoop(PortRunLoop&&) = delete;
  PortRunLoop& operator=(PortRunLoop&&) = delete;
  ~PortRunLoop() override;

  // Any thread.
  void wake() const noexcept override;

  // Written once by the constructor.
  treewatch::UniqueWinHandle port{
      CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};

  // Loop thread only (or while the loop does not run).
  std::unordered_map<IoKey, IoSource*> handles;
  // The memory of reads cancelled but not yet completed, by their key.
  std::unordered_map<IoKey, std::shared_ptr<void>> retired;
  IoKey next_key = 1;

 protected:
  bool take_turn(bool block) override;
};

namespace {

constexpr ULONG_PTR kWakeKey = 0;

// The thread's reference, given back when the thread ends. A fiber-local
// slot rather than a thread_local object: MinGW's emulated thread-local
// storage of a DLL may be freed before the object's destructor runs.
void WINAPI release_loop(void* loop) noexcept {
  if (loop != nullptr) CFRelease(loop);
}

DWORD loop_slot() noexcept {
  static const DWORD slot = FlsAlloc(&release_loop);
  return slot;
}

PortRunLoop* current_loop() {
  const DWORD slot = loop_slot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto* loop = static_cast<PortRunLoop*>(FlsGetValue(slot));
  if (loop == nullptr) {
    loop = new PortRunLoop();
    if (FlsSetValue(slot, loop) == 0) {
      CFRelease(loop);
      return nullptr;
    }
  }
  return loop;
}

}  // namespace

PortRunLoop::~PortRunLoop() {
  // Cancelled reads complete soon; their memory goes once they have. One
  // that does not within the bound is left to the system, never freed
  // while it may still be written.
  const ULONGLONG deadline = GetTickCount64() + 1000;
  while (port && !retired.empty() && GetTickCount64() < deadline) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, 10);
    if (overlapped != nullptr) retired.erase(key);
  }
  for (auto& [key, memory] : retired) {
    static_cast<void>(new std::shared_ptr<void>(std::move(memory)));  // NOLINT
  }
}

void PortRunLoop::wake() const noexcept {
  // A failed post leaves the loop asleep until its next completion; the
  // port only fails to post when the system is out of memory.
  if (port) PostQueuedCompletionStatus(port.get(), 0, kWakeKey, nullptr);
}

// Returns whether anything was dispatched or woke the loop.
bool PortRunLoop::take_turn(bool block) {
  const DWORD timeout_ms = block ? INFINITE : 0;
  std::vector<RunLoopSource*> due = take_signalled();
  if (!due.empty()) {
    perform(due);
    return true;
  }
  if (!port) {
    // Without a port nothing can be dispatched; the loop still sleeps until
    // it is stopped, briefly, since no packet can wake it.
    if (timeout_ms == 0) return false;
    waiting.store(true);
    Sleep(10);
    waiting.store(false);
    return true;
  }
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  if (timeout_ms != 0) waiting.store(true);
  const BOOL ok = GetQueuedCompletionStatus(port.get(), &bytes, &key,
                                            &overlapped, timeout_ms);
  const DWORD error = ok ? 0 : GetLastError();
  if (timeout_ms != 0) waiting.store(false);
  if (overlapped == nullptr) return ok != 0;  // a wake-up, or nothing came
  if (key == kWakeKey) return true;
  if (auto it = handles.find(key); it != handles.end()) {
    it->second->completed(error, bytes);
  } else {
    retired.erase(key);
  }
  return true;
}

CFRunLoopRef CFRunLoopGetCurrent() { return current_loop(); }

void CFRunLoopRun() {
  if (CFRunLoopObject* loop = current_loop()) loop->run();
}

namespace treewatch {

IoKey run_loop_add_handle(CFRunLoopRef base, HANDLE handle,
                          IoSource* source) noexcept {
  auto* const loop = static_cast<PortRunLoop*>(base);
  if (loop == nullptr || source == nullptr || !loop->port) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const IoKey key = loop->next_key;
  if (CreateIoCompletionPort(handle, loop->port.get(), key, 0) == nullptr) {
    return 0;
  }
  try {
    loop->handles.emplace(key, source);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ++loop->next_key;
  return key;
}

void run_loop_remove_handle(CFRunLoopRef base, IoKey key,
                            std::shared_ptr<void> keep) noexcept {
  if (base == nullptr) return;
  auto* const loop = static_cast<PortRunLoop*>(base);
  loop->handles.erase(key);
  if (!keep) return;
  try {
    loop->retired.emplace(key, std::move(keep));
  } catch (...) {
    // Without room to hold it, the memory is left to the system.
    static_cast<void>(new std::shared_ptr<void>(std::move(keep)));  // NOLINT
  }
}

void run_loop_remove(CFRunLoopRef loop, RunLoopSource* source) noexcept {
  if (loop != nullptr) loop->forget(source);
}

}  // namespace treewatch
