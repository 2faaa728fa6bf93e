/*
 * Declares the types, flag bits and calls through which a client receives file events. A client
 * creates a stream from a callback, a context and an array of path strings, schedules it on a run
 * loop, and starts it. From then on the callback gets batches as parallel arrays: entry i of
 * paths, flags and ids describes one record. Stopping ends the batches, invalidating also forgets
 * the loop, and releasing destroys the stream.
 */
#pragma once

// The subset of FSEvents that the watcher calls, declared as the platform
// spells them. The stream object is platform/common/stream.cc, over a
// backend per platform: inotify and epoll in platform/linux/,
// ReadDirectoryChangesW in platform/windows/.
#include <cstddef>
#include <cstdint>

#include "platform/cf/core_foundation.h"

// Event streams.
using FSEventStreamCreateFlags = std::uint32_t;
using FSEventStreamEventFlags = std::uint32_t;
using FSEventStreamEventId = std::uint64_t;
using FSEventStreamRef = struct FSEventStreamObject*;
using ConstFSEventStreamRef = const struct FSEventStreamObject*;

using CFAllocatorRetainCallBack = const void* (*)(const void* info);
using CFAllocatorReleaseCallBack = void (*)(const void* info);
using CFAllocatorCopyDescriptionCallBack = CFStringRef (*)(const void* info);
// Create copies this struct, so the caller's may go out of scope. When retain is set, its return
// value replaces info, and that value is what the callback and release get; release runs when the
// stream is destroyed.
struct FSEventStreamContext {
  CFIndex version;
  void* info;
  CFAllocatorRetainCallBack retain;
  CFAllocatorReleaseCallBack release;
  CFAllocatorCopyDescriptionCallBack copyDescription;
};

using FSEventStreamCallback = void (*)(ConstFSEventStreamRef stream, void* info,
                                       std::size_t count, void* paths,
                                       const FSEventStreamEventFlags flags[],
                                       const FSEventStreamEventId ids[]);

inline constexpr FSEventStreamEventId kFSEventStreamEventIdSinceNow =
    0xFFFFFFFFFFFFFFFFULL;

inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagNone = 0x00;
// Create returns null when this bit is set, because paths reach the callback as an array of C
// strings.
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagUseCFTypes =
    0x01;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagNoDefer =
    0x02;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagWatchRoot =
    0x04;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagIgnoreSelf =
    0x08;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagFileEvents =
    0x10;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagMarkSelf =
    0x20;

// The bits below combine: a newly made file can carry 0x00000100 | 0x00010000 = 0x00010100. Test
// single bits with &, not with equality.
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagNone =
    0x00000000;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagMustScanSubDirs = 0x00000001;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagUserDropped =
    0x00000002;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagKernelDropped =
    0x00000004;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagEventIdsWrapped = 0x00000008;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagHistoryDone =
    0x00000010;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagRootChanged =
    0x00000020;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagMount =
    0x00000040;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagUnmount =
    0x00000080;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemCreated =
    0x00000100;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRemoved =
    0x00000200;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagItemInodeMetaMod = 0x00000400;
// RecordBatch never merges records that carry this bit, even when path and flags repeat, since
// both halves of a rename must reach the callback.
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRenamed =
    0x00000800;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemModified =
    0x00001000;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagItemFinderInfoMod = 0x00002000;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagItemChangeOwner = 0x00004000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemXattrMod =
    0x00008000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsFile =
    0x00010000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsDir =
    0x00020000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsSymlink =
    0x00040000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagOwnEvent =
    0x00080000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsHardlink =
    0x00100000;
inline constexpr FSEventStreamEventFlags
    kFSEventStreamEventFlagItemIsLastHardlink = 0x00200000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemCloned =
    0x00400000;

// Null on a null callback, null paths or an exception; otherwise the caller owns the stream and
// gives it back with FSEventStreamRelease.
FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator,
                                     FSEventStreamCallback callback,
                                     FSEventStreamContext* context,
                                     CFArrayRef paths,
                                     FSEventStreamEventId since_when,
                                     CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
// Has no effect on a started stream, so it must come before FSEventStreamStart, which fails
// without a loop.
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream,
                                      CFRunLoopRef loop, CFRunLoopMode mode);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
// Deletes the stream at once, so it must not be called from the stream's own callback: deliver
// still uses the object after the callback returns.
void FSEventStreamRelease(FSEventStreamRef stream);
