#pragma once

// One CoreFoundation reference on its way from one thread to another. It
// neither retains nor releases: the worker lends its run loop, which stays
// alive for as long as the worker sits in CFRunLoopRun.
#include <utility>

namespace treewatch {

template <class Ref>
class CFSendWrapper {
 public:
  explicit CFSendWrapper(Ref ref) noexcept : ref_(ref) {}
  CFSendWrapper(CFSendWrapper&& other) noexcept
      : ref_(std::exchange(other.ref_, nullptr)) {}
  CFSendWrapper& operator=(CFSendWrapper&& other) noexcept {
    ref_ = std::exchange(other.ref_, nullptr);
    return *this;
  }
  CFSendWrapper(const CFSendWrapper&) = delete;
  CFSendWrapper& operator=(const CFSendWrapper&) = delete;
  ~CFSendWrapper() = default;

  [[nodiscard]] Ref get() const noexcept { return ref_; }

 private:
  Ref ref_;
};

}  // namespace treewatch
