#include "watcher/stream_callback.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "watcher/path_components.h"

namespace treewatch {

namespace {

bool decodable(FSEventStreamEventFlags flags) {
  return (flags & ~kKnownEventFlags) == 0;
}

std::string undecodable(FSEventStreamEventFlags flags) {
  return "Unable to decode StreamFlags: " + std::to_string(flags);
}

// The ladder's last row has no bit: it takes every word that no row above
// it matched.
const ItemTypeRule& item_type(FSEventStreamEventFlags flags) {
  for (const ItemTypeRule& rule : kItemTypeLadder) {
    if ((flags & rule.bit) != 0) return rule;
  }
  return kItemTypeLadder[std::size(kItemTypeLadder) - 1];
}
static_assert(kItemTypeLadder[std::size(kItemTypeLadder) - 1].bit ==
              kFSEventStreamEventFlagNone);

Event item_type_event(EventKind::Tag tag, FSEventStreamEventFlags flags) {
  const ItemTypeRule& rule = item_type(flags);
  Event event(tag == EventKind::Tag::Create ? EventKind::create(rule.create)
                                            : EventKind::remove(rule.remove));
  if (rule.info != nullptr) event.set_info(rule.info);
  return event;
}

Event rescan_event(const FlagRule& rule, FSEventStreamEventFlags flags) {
  Event event(rule.kind);
  event.mark_rescan();
  for (const RescanCause& cause : kRescanCauses) {
    if ((flags & cause.bit) != 0) {
      event.set_info(cause.info);
      break;
    }
  }
  return event;
}

Event rule_event(const FlagRule& rule, FSEventStreamEventFlags flags) {
  switch (rule.detail) {
    case RuleDetail::RescanCause:
      return rescan_event(rule, flags);
    case RuleDetail::ItemType:
      return item_type_event(rule.kind.tag(), flags);
    case RuleDetail::None:
      break;
  }
  Event event(rule.kind);
  if (rule.info != nullptr) event.set_info(rule.info);
  return event;
}

// Hands one event or error to the handler under its mutex. The failure
// line is written after the mutex is released, so that no other lock
// (standard error's own) is ever taken while it is held.
void deliver(SharedEventFn* shared_fn, Result<Event, WatchError> item) {
  if (shared_fn == nullptr) {
    report_failure("no event handler to call");
    return;
  }
  SharedEventFn& shared = *shared_fn;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.poisoned) {
      failure.emplace("lock not to be poisoned");
    } else if (!shared.fn) {
      failure.emplace("no event handler to call");
    } else {
      try {
        shared.fn->handle(std::move(item));
      } catch (const std::exception& e) {
        shared.poisoned = true;
        failure.emplace(e.what());
      } catch (...) {
        shared.poisoned = true;
        failure.emplace("the event handler failed");
      }
    }
  }
  if (failure) report_failure(*failure);
}

void handle_record(const StreamContext& context, const char* raw_path,
                   FSEventStreamEventFlags flags, std::uint64_t tracker) {
  if (raw_path == nullptr) {
    report_failure("a record came without a path");
    return;
  }
  // The bytes are taken as they are, valid UTF-8 or not: dropping the record
  // would lose a change without a trace, and the JSON encoder already turns
  // such a path into an error that the JavaScript side receives.
  const std::string_view path(raw_path);
  if (!decodable(flags)) {
    report_failure(undecodable(flags));
    return;
  }
  if (!admitted(context.recursion_map, path)) return;
  if (ignored_here(context, path, flags)) return;
  Result<std::vector<Event>, std::string> events = translate(flags);
  if (!events.has_value()) {
    report_failure(events.error());
    return;
  }
  for (Event& event : events.value()) {
    event.append_path(path);
    // Only the item's own rename has a partner; a root that changed has
    // none.
    if (tracker != 0 && event.kind() == rename_from() &&
        (event.attributes() == nullptr || !event.attributes()->info)) {
      event.set_tracker(tracker);
    }
    deliver(context.handler.get(), std::move(event));
  }
}

}  // namespace

Result<std::vector<Event>, std::string> translate(
    FSEventStreamEventFlags flags) {
  if (!decodable(flags)) return unexpected(undecodable(flags));
  std::vector<Event> events;
  if ((flags & kFSEventStreamEventFlagHistoryDone) != 0) {
    return events;
  }
  events.reserve(std::size(kFlagRules));
  for (const FlagRule& rule : kFlagRules) {
    if ((flags & rule.bit) != 0) events.push_back(rule_event(rule, flags));
  }
  if ((flags & kFSEventStreamEventFlagOwnEvent) != 0) {
    for (Event& event : events) {
      event.set_pid(static_cast<std::uint32_t>(getpid()));
    }
  }
  return events;
}

std::vector<Event> dropped_backlog_records(
    const std::vector<std::string>& roots) {
  std::vector<Event> records;
  for (const std::string& root : roots) {
    auto events = translate(kFSEventStreamEventFlagMustScanSubDirs |
                            kFSEventStreamEventFlagUserDropped);
    for (Event& event : events.value()) {
      event.append_path(root);
      records.push_back(std::move(event));
    }
  }
  return records;
}

bool admitted(const RecursionMap& recursion_map,
              std::string_view path) noexcept {
  for (const auto& [root, recursive] : recursion_map) {
    if (root_admits(root.path(), recursive, path)) return true;
  }
  return false;
}

bool ignored_here(const StreamContext& context, std::string_view path,
                  FSEventStreamEventFlags flags) {
  if (!context.ignore || context.ignore->empty()) return false;
  // The separator of the stream's own paths.
  constexpr char kSeparator = kPathSeparators.front();
  for (const auto& [key, recursive] : context.recursion_map) {
    std::string_view root = key.path();
    while (root.size() > 1 && root.back() == kSeparator) root.remove_suffix(1);
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (path.size() <= skip || !path.starts_with(root) ||
        path[skip - 1] != kSeparator) {
      continue;
    }
    // Globs are written with '/' on every system.
    std::string relative(path.substr(skip));
    std::replace(relative.begin(), relative.end(), kSeparator, '/');
    return context.ignore->ignored(
        relative, (flags & kFSEventStreamEventFlagItemIsDir) != 0);
  }
  return false;
}

void report_watch_error(SharedEventFn* shared_fn, WatchError error) noexcept {
  try {
    deliver(shared_fn, unexpected(std::move(error)));
  } catch (...) {
    report_failure("out of memory while reporting a watch error");
  }
}

void report_failure(std::string_view message) noexcept {
  // One formatted call, so that the line reaches the unbuffered stream in a
  // single write and does not interleave with other threads' output.
  std::fprintf(stderr, "treewatch: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

void callback(ConstFSEventStreamRef stream, void* info, std::size_t count,
              void* paths, const FSEventStreamEventFlags flags[],
              const FSEventStreamEventId /*ids*/[]) noexcept {
  if (count == 0 || info == nullptr) return;
  const auto& context = *static_cast<const StreamContext*>(info);
  const auto* const path_list = static_cast<const char* const*>(paths);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      handle_record(context, path_list[i], flags[i],
                    stream_record_tracker(stream, i));
    } catch (const std::exception& e) {
      report_failure(e.what());
    } catch (...) {
      report_failure("unknown failure while handling a record");
    }
  }
}

}  // namespace treewatch
