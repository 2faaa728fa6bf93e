#include "platform/cf/cf_object.h"

namespace {

// Our CoreFoundation references all point at a CFObject (or a subclass with
// the base at its start), so the untyped pointer converts back to the base.
treewatch::CFObject* object_of(CFTypeRef ref) noexcept {
  return static_cast<treewatch::CFObject*>(const_cast<void*>(ref));
}

}  // namespace

CFTypeRef CFRetain(CFTypeRef object) {
  if (object != nullptr) object_of(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object != nullptr) object_of(object)->release();
}

namespace treewatch {

long retain_count(CFTypeRef object) noexcept {
  return object == nullptr ? 0 : object_of(object)->retain_count();
}

}  // namespace treewatch
