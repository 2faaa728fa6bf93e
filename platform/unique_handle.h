#pragma once

// One owner for every file descriptor and CoreFoundation reference of the
// platform layer, so that no raw close() or CFRelease() is left on a path
// that an early return or an exception can skip.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <utility>

#include "platform/fsevents.h"

namespace treewatch {

template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) noexcept : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  Handle get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != Traits::kInvalid; }
  [[nodiscard]] Handle release() noexcept {
    return std::exchange(h_, Traits::kInvalid);
  }
  void reset(Handle h = Traits::kInvalid) noexcept {
    if (h_ != Traits::kInvalid) Traits::close(h_);
    h_ = h;
  }

 private:
  Handle h_ = Traits::kInvalid;
};

#if !defined(_WIN32)
struct FdTraits {
  using Handle = int;
  static constexpr int kInvalid = -1;
  static void close(int fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;
#endif

// Holds what a Create or Copy call returned; never what a Get call lent.
template <class Ref>
struct CFTraits {
  using Handle = Ref;
  static constexpr Ref kInvalid = nullptr;
  static void close(Ref ref) noexcept { CFRelease(ref); }
};
template <class Ref>
using UniqueCF = UniqueHandle<CFTraits<Ref>>;

}  // namespace treewatch
