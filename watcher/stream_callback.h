#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "event/event_fn.h"
#include "event/result.h"
#include "platform/fsevents.h"
#include "watcher/recursion_map.h"

namespace treewatch {

// What a running stream hands its callback. Built by run on the JavaScript
// thread, then owned by the worker, which destroys it after releasing the
// stream. The callback only reads it.
struct StreamContext {
  EventHandler handler;
  RecursionMap recursion_map;
  // Set where the stream cannot apply the ignore globs itself: records of
  // ignored paths are dropped here.
  std::shared_ptr<const IgnoreMatcher> ignore = nullptr;
};

// The bits a flag word may carry; a word with any other bit set cannot be
// decoded.
inline constexpr FSEventStreamEventFlags kKnownEventFlags = 0x007FFFFF;

// How a rule's event is completed beyond its kind and info text.
enum class RuleDetail : std::uint8_t {
  None,
  // The info text names who dropped events, when the word says so.
  RescanCause,
  // The target (and perhaps an info text) comes from the item-type ladder.
  ItemType,
};

struct FlagRule {
  FSEventStreamEventFlags bit;
  EventKind kind;
  const char* info;  // null: no info text
  RuleDetail detail;
};

constexpr EventKind rename_from() {
  return EventKind::modify(ModifyAspect::rename(RenameSide::From));
}
constexpr EventKind metadata(MetadataAspect aspect) {
  return EventKind::modify(ModifyAspect::metadata(aspect));
}

// One event per rule whose bit is set, in the order of these rows. The
// rename bit comes before the lower inode-metadata bit, and the modified bit
// after the three higher metadata bits: the order of the output is the order
// of the rows, not of the bits.
inline constexpr FlagRule kFlagRules[] = {
    {kFSEventStreamEventFlagMustScanSubDirs, EventKind::other(), nullptr,
     RuleDetail::RescanCause},
    {kFSEventStreamEventFlagRootChanged, rename_from(), "root changed",
     RuleDetail::None},
    {kFSEventStreamEventFlagMount, EventKind::create(CreateTarget::Other),
     "mount", RuleDetail::None},
    {kFSEventStreamEventFlagUnmount, EventKind::remove(RemoveTarget::Other),
     "mount", RuleDetail::None},
    {kFSEventStreamEventFlagItemCreated, EventKind::create(CreateTarget::Any),
     nullptr, RuleDetail::ItemType},
    {kFSEventStreamEventFlagItemRemoved, EventKind::remove(RemoveTarget::Any),
     nullptr, RuleDetail::ItemType},
    {kFSEventStreamEventFlagItemRenamed, rename_from(), nullptr,
     RuleDetail::None},
    {kFSEventStreamEventFlagItemInodeMetaMod, metadata(MetadataAspect::Any),
     nullptr, RuleDetail::None},
    {kFSEventStreamEventFlagItemFinderInfoMod, metadata(MetadataAspect::Other),
     "meta: finder info", RuleDetail::None},
    {kFSEventStreamEventFlagItemChangeOwner,
     metadata(MetadataAspect::Ownership), nullptr, RuleDetail::None},
    {kFSEventStreamEventFlagItemXattrMod, metadata(MetadataAspect::Extended),
     nullptr, RuleDetail::None},
    {kFSEventStreamEventFlagItemModified,
     EventKind::modify(ModifyAspect::data(DataAspect::Content)), nullptr,
     RuleDetail::None},
};

// The item-type ladder of the created and removed rules: the first row whose
// bit is set decides; the last row, with no bit, takes what is left.
struct ItemTypeRule {
  FSEventStreamEventFlags bit;
  CreateTarget create;
  RemoveTarget remove;
  const char* info;  // null: no info text
};

inline constexpr ItemTypeRule kItemTypeLadder[] = {
    {kFSEventStreamEventFlagItemIsDir, CreateTarget::Folder,
     RemoveTarget::Folder, nullptr},
    {kFSEventStreamEventFlagItemIsFile, CreateTarget::File, RemoveTarget::File,
     nullptr},
    {kFSEventStreamEventFlagItemIsSymlink, CreateTarget::Other,
     RemoveTarget::Other, "is: symlink"},
    {kFSEventStreamEventFlagItemIsHardlink, CreateTarget::Other,
     RemoveTarget::Other, "is: hardlink"},
    {kFSEventStreamEventFlagItemCloned, CreateTarget::Other,
     RemoveTarget::Other, "is: clone"},
    {kFSEventStreamEventFlagNone, CreateTarget::Any, RemoveTarget::Any,
     nullptr},
};

// Who dropped events, for the rescan event's info text; the first row whose
// bit is set decides, and none set gives no text.
struct RescanCause {
  FSEventStreamEventFlags bit;
  const char* info;
};

inline constexpr RescanCause kRescanCauses[] = {
    {kFSEventStreamEventFlagUserDropped, "rescan: user dropped"},
    {kFSEventStreamEventFlagKernelDropped, "rescan: kernel dropped"},
};

// The events of one flag word in rule order, without paths, or the failure
// message when the word cannot be decoded. Any thread.
Result<std::vector<Event>, std::string> translate(
    FSEventStreamEventFlags flags);

// What a stream reports for events dropped on their way to the callback:
// for each root, the events of a record flagged MustScanSubDirs and
// UserDropped whose path is the root. Any thread.
std::vector<Event> dropped_backlog_records(
    const std::vector<std::string>& roots);

// True when at least one watched root of the map admits the path. Allocates
// nothing. Any thread.
bool admitted(const RecursionMap& recursion_map,
              std::string_view path) noexcept;

// True when the context's ignore globs drop the record of path, below one
// of its roots. Any thread.
bool ignored_here(const StreamContext& context, std::string_view path,
                  FSEventStreamEventFlags flags);

// Hands a watcher error to the handler, as the callback hands events: on
// the stream's worker thread, under the handler's mutex. Used for what the
// platform's stream tells besides its records (the watch limit).
void report_watch_error(SharedEventFn* shared_fn, WatchError error) noexcept;

// Writes one failure line to standard error. Any thread.
void report_failure(std::string_view message) noexcept;

// The stream callback. Runs on the stream's worker thread, inside
// CFRunLoopRun; info is the running stream's StreamContext. Every failure is
// contained and reported here, and the remaining records still go through.
void callback(ConstFSEventStreamRef stream, void* info, std::size_t count,
              void* paths, const FSEventStreamEventFlags flags[],
              const FSEventStreamEventId ids[]) noexcept;

}  // namespace treewatch
