#pragma once

// The subset of CoreFoundation and FSEvents that the watcher calls, declared
// as the platform spells them. Implemented over inotify and epoll here, and
// over ReadDirectoryChangesW in platform/windows/.
#include <cstddef>
#include <cstdint>

using Boolean = unsigned char;
using CFIndex = long;
using CFOptionFlags = unsigned long;
using CFTimeInterval = double;
using CFTypeRef = const void*;
using CFAllocatorRef = const struct CFAllocatorObject*;
using CFStringRef = const struct CFStringObject*;
using CFArrayRef = const struct CFArrayObject*;
using CFMutableArrayRef = struct CFArrayObject*;
using CFErrorRef = struct CFErrorObject*;
using CFRunLoopRef = struct CFRunLoopObject*;
using CFRunLoopMode = CFStringRef;
using CFStringEncoding = std::uint32_t;
using CFStringCompareFlags = CFOptionFlags;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFStringCompareFlags kCFCompareCaseInsensitive = 1;

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};

// Reference counting: every object starts with a count of one.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

// Strings hold UTF-8 text.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator,
                                      const char* text,
                                      CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length,
                                          CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size,
                           CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b,
                                   CFStringCompareFlags options);

// Arrays.
using CFArrayRetainCallBack = const void* (*)(CFAllocatorRef, const void*);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef, const void*);
using CFArrayCopyDescriptionCallBack = CFStringRef (*)(const void*);
using CFArrayEqualCallBack = Boolean (*)(const void*, const void*);
struct CFArrayCallBacks {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator,
                                       CFIndex capacity,
                                       const CFArrayCallBacks* callbacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);

// Run loops: one per thread, made on first use.
extern const CFRunLoopMode kCFRunLoopDefaultMode;
CFRunLoopRef CFRunLoopGetCurrent();
void CFRunLoopRun();
Boolean CFRunLoopIsWaiting(CFRunLoopRef loop);  // any thread
void CFRunLoopStop(CFRunLoopRef loop);          // any thread

// Event streams.
using FSEventStreamCreateFlags = std::uint32_t;
using FSEventStreamEventFlags = std::uint32_t;
using FSEventStreamEventId = std::uint64_t;
using FSEventStreamRef = struct FSEventStreamObject*;
using ConstFSEventStreamRef = const struct FSEventStreamObject*;

using CFAllocatorRetainCallBack = const void* (*)(const void* info);
using CFAllocatorReleaseCallBack = void (*)(const void* info);
using CFAllocatorCopyDescriptionCallBack = CFStringRef (*)(const void* info);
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

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator,
                                     FSEventStreamCallback callback,
                                     FSEventStreamContext* context,
                                     CFArrayRef paths,
                                     FSEventStreamEventId since_when,
                                     CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream,
                                      CFRunLoopRef loop, CFRunLoopMode mode);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
void FSEventStreamRelease(FSEventStreamRef stream);
