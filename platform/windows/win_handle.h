#pragma once

// Owners for the kernel handles of the Windows layer.
#include <windows.h>

#include "platform/unique_handle.h"

namespace treewatch {

// Files, directories, events and completion ports: everything CreateFileW,
// CreateEventW and CreateIoCompletionPort give, which CloseHandle ends.
// CreateFileW fails with INVALID_HANDLE_VALUE and the others with null, so
// both count as no handle.
struct WinHandleTraits {
  using Handle = HANDLE;
  static constexpr HANDLE kInvalid = nullptr;
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<WinHandleTraits>;

inline UniqueWinHandle own_file(HANDLE h) noexcept {
  return UniqueWinHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace treewatch
