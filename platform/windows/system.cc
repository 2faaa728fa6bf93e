// The watcher's system calls on Windows.
#include "platform/common/system.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace treewatch {

// The standard thread, detached; its stack is the system's default (1 MiB),
// which the worker's run loop is far from needing.
std::string start_detached_thread(ThreadEntry entry, void* argument,
                                  std::size_t /*stack_bytes*/) {
  try {
    std::thread([entry, argument]() noexcept {
      static_cast<void>(entry(argument));
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

// The UTF-8 path names something; the narrow C calls would read it in the
// system's code page instead.
int path_failure(const std::string& path) {
  std::error_code error;
  const std::filesystem::path wide(std::u8string(path.begin(), path.end()));
  return std::filesystem::exists(std::filesystem::status(wide, error)) ? 0
                                                                       : ENOENT;
}

// The stream's form of a path is already the canonical one: its records
// begin with it.
int canonical_path(const std::string& /*path*/, CFStringRef stream_path,
                   std::string& canonical) {
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(stream_path),
                                        kCFStringEncodingUTF8) +
      1;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(stream_path, text.data(), size,
                          kCFStringEncodingUTF8)) {
    return EILSEQ;
  }
  text.resize(text.find('\0'));
  canonical = std::move(text);
  return 0;
}

void yield_processor() noexcept { std::this_thread::yield(); }

}  // namespace treewatch
