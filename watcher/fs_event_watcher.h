#pragma once

// Public face of the watcher, as the binding uses it. The private part is the
// watcher's own and may change; these signatures may not without the binding.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_fn.h"
#include "event/event_queue.h"
#include "event/result.h"
#include "event/watch_error.h"
#include "platform/fsevents.h"
#include "watcher/cf_handle.h"
#include "watcher/cf_send_wrapper.h"
#include "watcher/one_shot_channel.h"
#include "watcher/recursion_map.h"

namespace treewatch {

enum class RecursionMode : std::uint8_t { Recursive, NonRecursive };

using WatchResult = Result<void, WatchError>;

// The worker's empty message that it has released its stream.
struct StreamDone {};

// What the worker hands back once its stream is scheduled: its run loop, or
// why the stream could not start.
using StreamHandOver = Result<CFSendWrapper<CFRunLoopRef>, std::string>;

// Called once on the worker's thread, right after it has handed over its run
// loop or the reason its stream could not start: on Linux, once every
// directory has its watch. It must neither block nor throw.
using StreamStarted = std::function<void()>;

class FsEventWatcher {
 public:
  // JavaScript thread only, for every member below. Construction cannot fail.
  explicit FsEventWatcher(EventHandler handler);
  FsEventWatcher(const FsEventWatcher&) = delete;
  FsEventWatcher& operator=(const FsEventWatcher&) = delete;
  FsEventWatcher(FsEventWatcher&&) = delete;
  FsEventWatcher& operator=(FsEventWatcher&&) = delete;
  // Stops the stream, then releases the fields.
  ~FsEventWatcher();

  // Stop, edit, run. Unexpected failures are thrown as std::runtime_error
  // (or a subclass) carrying their message. unwatch_path looks the path up
  // first: a path it does not know stops nothing and changes nothing.
  WatchResult watch_path(std::string_view path, RecursionMode mode);
  WatchResult unwatch_path(std::string_view path);
  // What the next run leaves out, below every watched path. Takes effect at
  // the next start of the stream.
  void set_ignore(std::shared_ptr<const IgnoreMatcher> matcher) {
    ignore = std::move(matcher);
  }
  // Whether the next run polls mounts whose changes raise no event.
  void set_polling(const PollSettings& settings) { polling = settings; }

  // How many events may wait for the handler's receiver before the backlog
  // is dropped for a Rescan of each root. The binding's delivery queue
  // keeps this bound; the watcher holds it for whatever queues events on
  // their way there.
  void set_high_water_mark(std::size_t mark) noexcept {
    queued_event_mark = mark;
  }
  [[nodiscard]] std::size_t high_water_mark() const noexcept {
    return queued_event_mark;
  }
  // The canonical paths of the watched roots, as the stream's records name
  // them, in the order they were added and each once.
  [[nodiscard]] std::vector<std::string> roots() const;

  // The steps of watch_path and unwatch_path, public for the tests. The path
  // edits are made only while no stream runs.
  WatchResult add_watched_path(std::string_view path, RecursionMode mode);
  // A watched path is found by the text it was added with, or by its
  // canonical form as it was when it was added; both compare by path
  // components, and by letter case wherever the file system does so.
  WatchResult remove_watched_path(std::string_view path);
  // Starts a stream over the watched paths on a new worker thread and
  // returns once the worker has handed over its run loop. Throws when no
  // worker can be started or the stream cannot start.
  WatchResult run();
  // run in two halves, for a caller that must not wait for the start-up
  // walk: start_run spawns the worker and returns; the worker calls started
  // once finish_run would no longer wait, and finish_run then takes the
  // hand-over. Between them they give run's results and failures; started
  // is not called when start_run fails. stop and the destructor finish a
  // start that is still pending.
  WatchResult start_run(StreamStarted started);
  WatchResult finish_run();
  // Returns at once when no stream runs; otherwise waits until the worker
  // has released its stream. Throws when the worker ended without saying so.
  void stop();

  // Read-only views for the tests.
  [[nodiscard]] CFArrayRef paths() const noexcept {
    return watched_paths.get();
  }
  [[nodiscard]] const RecursionMap& recursion() const noexcept {
    return recursion_map;
  }
  [[nodiscard]] bool running() const noexcept {
    return run_loop_slot.has_value() || pending_start.has_value();
  }

 private:
  struct RunLoopSlot {
    // Retained by the worker for the watcher, so that stop may call on it
    // until the done message arrives, even once the worker has gone.
    cf::Owned<CFRunLoopRef> run_loop;
    OneShotReceiver<StreamDone> done;
  };

  // How a watched path was added: the caller's text and, resolved at that
  // moment, its canonical path. What the path names later does not change
  // which watch it ends.
  // What start_run leaves for finish_run.
  struct PendingStart {
    OneShotReceiver<StreamHandOver> hand_over;
    OneShotReceiver<StreamDone> done;
  };

  struct WatchedRoot {
    std::string given;
    std::string canonical;
  };

  // The indices of the watched paths that path names, in ascending order.
  [[nodiscard]] std::vector<std::size_t> find_watched(
      std::string_view path) const;
  void remove_at(const std::vector<std::size_t>& found);

  // All fields belong to the JavaScript thread; the worker touches none of
  // them. Edited only while no stream runs.
  cf::Owned<CFMutableArrayRef> watched_paths;
  // One entry per element of watched_paths, at the same index.
  std::vector<WatchedRoot> watched_roots;
  const FSEventStreamEventId start_event_id = kFSEventStreamEventIdSinceNow;
  const double latency_seconds = 0.0;
  const FSEventStreamCreateFlags create_flags =
      kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagFileEvents;
  // Shared with the StreamContext of the running stream.
  EventHandler handler;
  std::optional<RunLoopSlot> run_loop_slot;
  // Between start_run and finish_run.
  std::optional<PendingStart> pending_start;
  // The running stream filters by its own copy, taken by run.
  RecursionMap recursion_map;
  // Shared, never changed, with the stream and its context.
  std::shared_ptr<const IgnoreMatcher> ignore;
  PollSettings polling;
  std::size_t queued_event_mark = kDefaultHighWaterMark;
};

}  // namespace treewatch
