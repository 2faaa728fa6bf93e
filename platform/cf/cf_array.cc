// CFArray: an ordered list of pointers whose callbacks decide what adding
// and removing does to the values.
#include <vector>

#include "platform/cf/cf_object.h"

struct CFArrayObject : treewatch::CFObject {
  explicit CFArrayObject(const CFArrayCallBacks* cb)
      : callbacks(cb == nullptr ? CFArrayCallBacks{} : *cb) {}
  ~CFArrayObject() override {
    for (const void* value : values) release(value);
  }
  CFArrayObject(const CFArrayObject&) = delete;
  CFArrayObject& operator=(const CFArrayObject&) = delete;

  const void* retain(const void* value) const {
    return callbacks.retain == nullptr ? value
                                       : callbacks.retain(nullptr, value);
  }
  void release(const void* value) const {
    if (callbacks.release != nullptr) callbacks.release(nullptr, value);
  }

  const CFArrayCallBacks callbacks;
  std::vector<const void*> values;
};

namespace {

const void* retain_type(CFAllocatorRef /*allocator*/, const void* value) {
  return CFRetain(value);
}
void release_type(CFAllocatorRef /*allocator*/, const void* value) {
  CFRelease(value);
}
Boolean equal_type(const void* a, const void* b) { return a == b ? 1 : 0; }

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_type, release_type,
                                                nullptr, equal_type};

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef /*allocator*/,
                                       CFIndex capacity,
                                       const CFArrayCallBacks* callbacks) {
  if (capacity < 0) return nullptr;
  auto* array = new CFArrayObject(callbacks);
  array->values.reserve(static_cast<std::size_t>(capacity));
  return array;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (array == nullptr) return;
  array->values.push_back(array->retain(value));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size());
}

// An index out of range gives null instead of reading past the end.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (array == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= array->values.size()) {
    return nullptr;
  }
  return array->values[static_cast<std::size_t>(index)];
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  if (array == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= array->values.size()) {
    return;
  }
  const auto at = array->values.begin() + index;
  const void* value = *at;
  array->values.erase(at);
  array->release(value);
}
