// Ignore globs on macOS: the system's stream can leave out up to 8
// directories, named by their paths. The globs that name an existing
// directory without a wildcard are given to it, so that nothing below them
// reaches the callback; the callback filters by the whole matcher.
#include <sys/stat.h>

#include <string>

#include "platform/fsevents.h"
#include "platform/unique_handle.h"

namespace treewatch {
namespace {

// The most paths FSEventStreamSetExclusionPaths takes.
constexpr CFIndex kMaxExclusionPaths = 8;

std::string text_of(CFStringRef string) {
  const CFIndex size = CFStringGetMaximumSizeForEncoding(
                           CFStringGetLength(string), kCFStringEncodingUTF8) +
                       1;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  text.resize(text.find('\0'));
  return text;
}

}  // namespace

void stream_set_ignore(FSEventStreamRef stream,
                       std::shared_ptr<const IgnoreMatcher> matcher) {
  if (stream == nullptr || !matcher || matcher->empty()) return;
  UniqueCF<CFArrayRef> roots(FSEventStreamCopyPathsBeingWatched(stream));
  UniqueCF<CFMutableArrayRef> excluded(CFArrayCreateMutable(
      nullptr, kMaxExclusionPaths, &kCFTypeArrayCallBacks));
  if (!roots || !excluded) return;
  for (CFIndex r = 0; r < CFArrayGetCount(roots.get()); ++r) {
    const std::string root = text_of(
        static_cast<CFStringRef>(CFArrayGetValueAtIndex(roots.get(), r)));
    for (const std::string& rel : matcher->literal_paths()) {
      if (CFArrayGetCount(excluded.get()) == kMaxExclusionPaths) break;
      const std::string path =
          root.ends_with('/') ? root + rel : root + "/" + rel;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      UniqueCF<CFStringRef> string(CFStringCreateWithCString(
          nullptr, path.c_str(), kCFStringEncodingUTF8));
      if (string) CFArrayAppendValue(excluded.get(), string.get());
    }
  }
  if (CFArrayGetCount(excluded.get()) > 0) {
    FSEventStreamSetExclusionPaths(stream, excluded.get());
  }
}

// FSEvents reports what the system learns of network volumes itself;
// nothing is polled.
void stream_set_polling(FSEventStreamRef /*stream*/,
                        const PollSettings& /*settings*/) {}

}  // namespace treewatch
