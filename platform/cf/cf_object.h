#pragma once

// The common base of our CoreFoundation objects: an atomic reference count
// and a virtual destructor, so that CFRelease frees any of them correctly.
#include <atomic>
#include <string>

#include "platform/cf/core_foundation.h"

namespace treewatch {

class CFObject {
 public:
  CFObject() = default;
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;
  CFObject(CFObject&&) = delete;
  CFObject& operator=(CFObject&&) = delete;
  virtual ~CFObject() = default;

  // Any thread.
  void retain() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread. The release that drops the count to zero deletes the object;
  // acquire-release ordering makes every earlier use happen before that.
  void release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long retain_count() const noexcept {
    return count_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<long> count_{1};
};

// The number of references to a CoreFoundation object of ours, for tests
// that observe what an array retains and releases.
long retain_count(CFTypeRef object) noexcept;

// The UTF-8 text of a string of ours.
const std::string& string_text(CFStringRef string) noexcept;

}  // namespace treewatch

// The object types that core_foundation.h declares by name.
struct CFStringObject : treewatch::CFObject {
  explicit CFStringObject(std::string t) : text(std::move(t)) {}
  const std::string text;
};
