#pragma once

// The FSEvents and CoreFoundation calls the watcher uses. On macOS they are
// the system's framework; elsewhere they are ours, with the same names and
// signatures, so the watcher compiles unchanged on both.
#if defined(__APPLE__)
#include <CoreServices/CoreServices.h>
#else
#include "platform/common/core_services.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ignore_matcher.h"
#include "platform/poll_settings.h"

namespace treewatch {

// The path as the stream wants it: absolute (a relative path is taken against
// the current directory), its longest existing leading part resolved to the
// path by which the file system knows that object, the missing tail appended
// unchanged. The caller owns the result. On null, *error (when error is not
// null) holds an owned error object, or null when the failing step gave none.
CFStringRef to_stream_path(std::string_view path, CFErrorRef* error);

// Why the last FSEventStreamStart on this thread returned false, for people.
std::string stream_start_failure();

// Before the stream starts: the paths below its paths that it is to leave
// out. The Linux stream applies the whole matcher: what is ignored is
// neither watched, walked nor reported. The system's stream on macOS can
// only be told up to 8 existing directories, so there the callback must
// filter too. On Windows one handle watches each whole tree, so leaving a
// directory out saves nothing: the callback filters alone.
void stream_set_ignore(FSEventStreamRef stream,
                       std::shared_ptr<const IgnoreMatcher> matcher);
// Before the stream starts: reached is called on the stream's thread,
// between two calls of its callback, when the system refuses the stream a
// watch for its limit of watches; once, until everything so refused is
// watched, which the stream goes on trying. Only the Linux stream has such
// a limit.
#if defined(__APPLE__) || defined(_WIN32)
inline void stream_set_limit_callback(FSEventStreamRef /*stream*/,
                                      std::function<void()> /*reached*/) {}
#else
void stream_set_limit_callback(FSEventStreamRef stream,
                               std::function<void()> reached);
#endif

// Within the stream's callback: the number that record `index` of the
// records being delivered shares with the other half of its rename, or 0
// where the layer does not know that half. Linux gives the inotify cookie.
std::uint64_t stream_record_tracker(ConstFSEventStreamRef stream,
                                    std::size_t index) noexcept;

// Schedules stream on loop, in the loop's default mode. macOS 13 deprecates
// run-loop scheduling for dispatch queues, but a caller that runs and ends
// its own loop needs the loop: the call stays, and only its deprecation
// warning is silenced.
inline void stream_schedule(FSEventStreamRef stream, CFRunLoopRef loop) {
#if defined(__APPLE__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
  FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
#if defined(__APPLE__)
#pragma clang diagnostic pop
#endif
}

#if defined(__APPLE__) || defined(_WIN32)
inline constexpr bool kStreamAppliesIgnore = false;
#else
inline constexpr bool kStreamAppliesIgnore = true;
#endif

// Before the stream starts: whether it polls the parts of its tree whose
// changes made elsewhere raise no event. The Linux stream polls network and
// FUSE mounts; elsewhere the setting is taken and changes nothing.
void stream_set_polling(FSEventStreamRef stream, const PollSettings& settings);

}  // namespace treewatch
