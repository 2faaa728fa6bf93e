#pragma once

// The subset of CoreFoundation that the watcher and our platform layers
// call, declared as the platform spells them. Objects, strings and arrays
// are implemented here, in platform/cf/, and touch no system call; each
// platform layer implements the run loop over its own way of waiting.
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
