#pragma once

// Owners for what a CoreFoundation or FSEvents Create or Copy call gave us.
// Never wrap what a Get call lent.
#include <utility>

#include "platform/fsevents.h"

namespace treewatch::cf {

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

  [[nodiscard]] Handle get() const noexcept { return h_; }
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

template <class Ref>
struct RefTraits {
  using Handle = Ref;
  static constexpr Ref kInvalid = nullptr;
  static void close(Ref ref) noexcept { CFRelease(ref); }
};

// A stream is given back with its own release call. Stopping and
// invalidating depend on how far the stream got, so its user does those.
struct StreamTraits {
  using Handle = FSEventStreamRef;
  static constexpr FSEventStreamRef kInvalid = nullptr;
  static void close(FSEventStreamRef stream) noexcept {
    FSEventStreamRelease(stream);
  }
};

template <class Ref>
using Owned = UniqueHandle<RefTraits<Ref>>;
using OwnedStream = UniqueHandle<StreamTraits>;

}  // namespace treewatch::cf
