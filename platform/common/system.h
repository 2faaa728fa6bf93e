#pragma once

// The few things the watcher asks of the operating system beyond the
// stream: its worker thread, a path's existence and canonical form,
// yielding the processor, and whether letter case tells paths apart. One
// call each, so that the watcher holds no platform's code; POSIX systems
// (Linux, macOS) share platform/common/system_posix.cc, Windows has
// platform/windows/system.cc.
#include <cstddef>
#include <string>

#include "platform/fsevents.h"

namespace treewatch {

// Letter case tells two watched paths apart where the file system does by
// default: always on Linux, never on a macOS or Windows volume.
#if defined(__APPLE__) || defined(_WIN32)
inline constexpr bool kPathsIgnoreCase = true;
#else
inline constexpr bool kPathsIgnoreCase = false;
#endif

extern "C" {
using ThreadEntry = void* (*)(void* argument);
}

// Any thread. Starts a detached thread that runs entry(argument), with a
// stack of stack_bytes where the system lets a thread's stack be chosen.
// Returns an empty text, or why no thread could be made, for people; the
// argument then is still the caller's.
std::string start_detached_thread(ThreadEntry entry, void* argument,
                                  std::size_t stack_bytes);

// Any thread. 0 when something exists at path (UTF-8), otherwise why not,
// as an errno value.
int path_failure(const std::string& path);

// Any thread. The path by which the file system knows the existing object
// at path; stream_path is to_stream_path's result for it. Returns 0 with
// canonical set, or the errno value of the failure.
int canonical_path(const std::string& path, CFStringRef stream_path,
                   std::string& canonical);

// Any thread. Lets another thread run before this one goes on.
void yield_processor() noexcept;

}  // namespace treewatch
