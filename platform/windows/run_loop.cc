// One run loop per thread over an I/O completion port. A packet with the
// wake key stands for a stop request or for sources that asked to be
// performed.
#include "platform/windows/run_loop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/linux/cf_object.h"
#include "platform/windows/win_handle.h"

using treewatch::IoKey;
using treewatch::IoSource;
using treewatch::RunLoopSource;

struct CFRunLoopObject : treewatch::CFObject {
  CFRunLoopObject() = default;
  CFRunLoopObject(const CFRunLoopObject&) = delete;
  CFRunLoopObject& operator=(const CFRunLoopObject&) = delete;
  CFRunLoopObject(CFRunLoopObject&&) = delete;
  CFRunLoopObject& operator=(CFRunLoopObject&&) = delete;
  ~CFRunLoopObject() override;

  // Loop thread.
  void run();
  bool take_turn(DWORD timeout_ms);

  // Any thread.
  void request_stop();
  void wake() const noexcept;

  // Written once by the constructor.
  treewatch::UniqueWinHandle port{
      CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};

  // Any thread.
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop_requested{false};
  // Held by request_stop from setting the flag to the wake-up, and taken by
  // run before it returns, so that the loop outlives every stop request in
  // progress once its thread is free to release it.
  std::mutex stop_mutex;

  // Loop thread only (or while the loop does not run).
  std::unordered_map<IoKey, IoSource*> handles;
  // The memory of reads cancelled but not yet completed, by their key.
  std::unordered_map<IoKey, std::shared_ptr<void>> retired;
  IoKey next_key = 1;

  // Any thread, under signal_mutex.
  std::mutex signal_mutex;
  std::vector<RunLoopSource*> signalled;
  // The sources of the turn in progress, so that one removed during the
  // turn is not called afterwards.
  std::vector<RunLoopSource*>* turn = nullptr;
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

CFRunLoopObject* current_loop() {
  const DWORD slot = loop_slot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto* loop = static_cast<CFRunLoopObject*>(FlsGetValue(slot));
  if (loop == nullptr) {
    loop = new CFRunLoopObject();
    if (FlsSetValue(slot, loop) == 0) {
      CFRelease(loop);
      return nullptr;
    }
  }
  return loop;
}

}  // namespace

CFRunLoopObject::~CFRunLoopObject() {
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

void CFRunLoopObject::wake() const noexcept {
  // A failed post leaves the loop asleep until its next completion; the
  // port only fails to post when the system is out of memory.
  if (port) PostQueuedCompletionStatus(port.get(), 0, kWakeKey, nullptr);
}

void CFRunLoopObject::request_stop() {
  const std::lock_guard stopping(stop_mutex);
  stop_requested.store(true, std::memory_order_release);
  wake();
}

void CFRunLoopObject::run() {
  while (!stop_requested.exchange(false, std::memory_order_acq_rel)) {
    // Dispatch what is ready without sleeping; sleep only when nothing is,
    // so that "waiting" is never true while work is pending.
    if (!take_turn(0)) take_turn(INFINITE);
  }
  const std::lock_guard no_stop_in_progress(stop_mutex);
}

// Returns whether anything was dispatched or woke the loop.
bool CFRunLoopObject::take_turn(DWORD timeout_ms) {
  std::vector<RunLoopSource*> due;
  {
    const std::lock_guard lock(signal_mutex);
    due.swap(signalled);
  }
  if (!due.empty()) {
    turn = &due;
    for (RunLoopSource*& source : due) {
      // Copied out first: perform() may remove sources, which clears their
      // entries in this list.
      RunLoopSource* const current = source;
      if (current != nullptr) current->perform();
    }
    turn = nullptr;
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

const CFRunLoopMode kCFRunLoopDefaultMode = CFStringCreateWithCString(
    nullptr, "kCFRunLoopDefaultMode", kCFStringEncodingUTF8);

CFRunLoopRef CFRunLoopGetCurrent() { return current_loop(); }

void CFRunLoopRun() {
  if (CFRunLoopObject* loop = current_loop()) loop->run();
}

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

IoKey run_loop_add_handle(CFRunLoopRef loop, HANDLE handle,
                          IoSource* source) noexcept {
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

void run_loop_remove_handle(CFRunLoopRef loop, IoKey key,
                            std::shared_ptr<void> keep) noexcept {
  if (loop == nullptr) return;
  loop->handles.erase(key);
  if (!keep) return;
  try {
    loop->retired.emplace(key, std::move(keep));
  } catch (...) {
    // Without room to hold it, the memory is left to the system.
    static_cast<void>(new std::shared_ptr<void>(std::move(keep)));  // NOLINT
  }
}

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

void run_loop_remove(CFRunLoopRef loop, RunLoopSource* source) noexcept {
  if (loop == nullptr) return;
  if (loop->turn != nullptr) {
    std::replace(loop->turn->begin(), loop->turn->end(), source,
                 static_cast<RunLoopSource*>(nullptr));
  }
  const std::lock_guard lock(loop->signal_mutex);
  std::erase(loop->signalled, source);
}

}  // namespace treewatch
