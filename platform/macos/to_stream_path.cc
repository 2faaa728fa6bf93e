// The stream's form of a path on macOS, by CoreFoundation's URL calls: the
// longest leading part that exists is resolved through its file reference,
// the part that does not exist yet is appended unchanged.
#include <string_view>
#include <vector>

#include "platform/fsevents.h"
#include "platform/unique_handle.h"

namespace treewatch {

CFStringRef to_stream_path(std::string_view path, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  UniqueCF<CFURLRef> given(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path.data()),
      static_cast<CFIndex>(path.size()), false));
  if (!given) return nullptr;
  UniqueCF<CFURLRef> existing(CFURLCopyAbsoluteURL(given.get()));
  if (!existing) return nullptr;

  // Walk up to the longest part that exists, keeping the missing names.
  std::vector<UniqueCF<CFStringRef>> missing;
  while (!CFURLResourceIsReachable(existing.get(), nullptr)) {
    UniqueCF<CFStringRef> name(CFURLCopyLastPathComponent(existing.get()));
    UniqueCF<CFURLRef> parent(
        CFURLCreateCopyDeletingLastPathComponent(nullptr, existing.get()));
    if (!name || !parent || CFEqual(parent.get(), existing.get())) {
      return nullptr;  // nothing of the path exists, not even its root
    }
    missing.push_back(std::move(name));
    existing = std::move(parent);
  }

  // The file reference names the object itself, so turning it back into a
  // path gives the path by which the file system knows it.
  UniqueCF<CFURLRef> reference(
      CFURLCreateFileReferenceURL(nullptr, existing.get(), error));
  if (!reference) return nullptr;
  UniqueCF<CFURLRef> resolved(
      CFURLCreateFilePathURL(nullptr, reference.get(), error));
  if (!resolved) return nullptr;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    UniqueCF<CFURLRef> longer(CFURLCreateCopyAppendingPathComponent(
        nullptr, resolved.get(), it->get(), false));
    if (!longer) return nullptr;
    resolved = std::move(longer);
  }
  return CFURLCopyFileSystemPath(resolved.get(), kCFURLPOSIXPathStyle);
}

// The framework gives no reason when a stream does not start.
std::string stream_start_failure() { return "FSEventStreamStart failed"; }

}  // namespace treewatch
