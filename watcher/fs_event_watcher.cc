#include "watcher/fs_event_watcher.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/common/system.h"
#include "watcher/cf_send_wrapper.h"
#include "watcher/path_components.h"
#include "watcher/stream_callback.h"

namespace treewatch {

namespace {

using HandOver = StreamHandOver;

constexpr std::size_t kWorkerStackSize = std::size_t{2} * 1024 * 1024;

// How long stop waits for the worker's loop to idle before it stops the loop
// all the same, and how often it repeats the stop until the worker answers.
constexpr auto kIdleWait = std::chrono::milliseconds(20);
constexpr auto kStopRepeat = std::chrono::milliseconds(10);

// Everything that moves to the worker when it starts. The members are
// destroyed from the last to the first: the stream is released before the
// context it calls back into, and both before either sender says goodbye.
struct WorkerStart {
  StreamStarted started;
  OneShotSender<HandOver> hand_over;
  OneShotSender<StreamDone> done;
  std::unique_ptr<StreamContext> context;
  cf::OwnedStream stream;
};

std::string system_message(int error) {
  return std::system_category().message(error);
}

// A path that stat cannot reach for a reason other than its absence, such
// as a loop of symbolic links or a name longer than the system takes, is
// told by that reason: "No path was found" would send the user looking for
// a path that is there.
WatchErrorKind unreachable_kind(int failure) {
  if (failure == ELOOP || failure == ENAMETOOLONG) {
    return WatchErrorKind::io(
        std::error_code(failure, std::generic_category()));
  }
  return WatchErrorKind::no_such_path();
}

WatchError path_error(WatchErrorKind kind, std::string_view path) {
  WatchError error(std::move(kind));
  error.add_path(path);
  return error;
}

bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

bool same_component(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if constexpr (!kPathsIgnoreCase) return false;
  const std::string x(a);
  const std::string y(b);
  const cf::Owned<CFStringRef> cx(CFStringCreateWithCString(
      kCFAllocatorDefault, x.c_str(), kCFStringEncodingUTF8));
  const cf::Owned<CFStringRef> cy(CFStringCreateWithCString(
      kCFAllocatorDefault, y.c_str(), kCFStringEncodingUTF8));
  return cx && cy &&
         CFStringCompare(cx.get(), cy.get(), kCFCompareCaseInsensitive) ==
             kCFCompareEqualTo;
}

bool same_watched_path(std::string_view a, std::string_view b) {
  ComponentCursor ca(a);
  ComponentCursor cb(b);
  std::string_view x;
  std::string_view y;
  for (;;) {
    const bool more = ca.next(x);
    if (more != cb.next(y)) return false;
    if (!more) return true;
    if (!same_component(x, y)) return false;
  }
}

// Worker thread, once the hand-over is sent: the receiver no longer waits.
void announce_start(WorkerStart& start) noexcept {
  if (!start.started) return;
  try {
    StreamStarted started = std::move(start.started);
    started();
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown failure announcing the start");
  }
}

// Worker thread. Nothing here may end the thread while it sits in
// CFRunLoopRun, and nothing may escape into the platform's code.
void run_worker(std::unique_ptr<WorkerStart> start) noexcept {
  try {
    FSEventStreamRef stream = start->stream.get();
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    if (loop == nullptr) {
      start->stream.reset();
      start->context.reset();
      if (!std::move(start->hand_over)
               .send(HandOver(unexpected(
                   std::string("the worker thread has no run loop"))))) {
        report_failure("Unable to send runloop to watcher");
      }
      announce_start(*start);
      return;
    }
    // The worker's own run loop is what stop waits on and ends.
    stream_schedule(stream, loop);
    if (!FSEventStreamStart(stream)) {
      // The cause is kept per thread, so it is read here. The teardown is
      // the one after a stop, less the stop of a stream that never started;
      // it is done before the hand-over, so that run returns only once the
      // stream and the context are gone.
      std::string cause = stream_start_failure();
      FSEventStreamInvalidate(stream);
      start->stream.reset();
      start->context.reset();
      if (!std::move(start->hand_over)
               .send(HandOver(unexpected(std::move(cause))))) {
        report_failure("Unable to send runloop to watcher");
      }
      announce_start(*start);
      return;
    }
    // The watcher gets a reference of its own: it may still call
    // CFRunLoopStop after this thread has ended.
    CFRetain(loop);
    if (!std::move(start->hand_over)
             .send(HandOver(CFSendWrapper<CFRunLoopRef>(loop)))) {
      // No one could ever stop the loop, so it is not entered.
      report_failure("Unable to send runloop to watcher");
      FSEventStreamStop(stream);
      FSEventStreamInvalidate(stream);
      return;
    }
    announce_start(*start);
    CFRunLoopRun();
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    // Once invalidated, the stream calls back no more and refers to the
    // context no longer. Its release comes after the done message: it may
    // wait on the kernel (an inotify descriptor's close takes milliseconds),
    // and it touches nothing of the watcher, so stop need not wait for it.
    start->context.reset();
    if (!std::move(start->done).send(StreamDone{})) {
      report_failure("error while signal run loop is done");
    }
    start->stream.reset();
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown failure on the worker thread");
  }
}

}  // namespace

}  // namespace treewatch

extern "C" {
static void* treewatch_worker_entry(void* arg) {
  treewatch::run_worker(std::unique_ptr<treewatch::WorkerStart>(
      static_cast<treewatch::WorkerStart*>(arg)));
  return nullptr;
}
}

namespace treewatch {

namespace {

// Starts the detached worker, which then owns start. When no thread can be
// made, the stream is given back and the context destroyed here: neither
// ever reached a worker, and nothing would use them again.
void spawn_worker(std::unique_ptr<WorkerStart> start) {
  const std::string failure = start_detached_thread(
      &treewatch_worker_entry, start.get(), kWorkerStackSize);
  if (failure.empty()) {
    static_cast<void>(start.release());  // the worker's from now on
    return;
  }
  start->stream.reset();
  start->context.reset();
  throw std::runtime_error("failed to spawn thread: " + failure);
}

}  // namespace

FsEventWatcher::FsEventWatcher(EventHandler event_handler)
    : watched_paths(
          CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks)),
      handler(std::move(event_handler)) {}

FsEventWatcher::~FsEventWatcher() {
  try {
    stop();
  } catch (const std::exception& e) {
    // A destructor cannot pass the failure on; the fields go all the same.
    report_failure(e.what());
  }
  watched_paths.reset();
  watched_roots.clear();
  handler.reset();
  recursion_map.clear();
}

WatchResult FsEventWatcher::watch_path(std::string_view path,
                                       RecursionMode mode) {
  stop();
  WatchResult result = add_watched_path(path, mode);
  // A failed add still restarts the stream over the paths already there;
  // an empty set simply stays stopped.
  static_cast<void>(run());
  return result;
}

WatchResult FsEventWatcher::unwatch_path(std::string_view path) {
  // Looked up before the stream is touched: a path this watcher does not
  // know must not cost the running stream a restart, which can fail.
  if (has_nul(path) || find_watched(path).empty()) {
    return remove_watched_path(path);
  }
  stop();
  WatchResult result = remove_watched_path(path);
  static_cast<void>(run());
  return result;
}

WatchResult FsEventWatcher::add_watched_path(std::string_view path,
                                             RecursionMode mode) {
  // No file's name holds a NUL byte; the system calls below would see only
  // the part before it and could test some other path.
  if (has_nul(path)) {
    return unexpected(path_error(WatchErrorKind::no_such_path(), path));
  }
  const std::string text(path);
  if (const int failure = path_failure(text); failure != 0) {
    return unexpected(path_error(unreachable_kind(failure), path));
  }
  CFErrorRef raw_error = nullptr;
  cf::Owned<CFStringRef> string(to_stream_path(path, &raw_error));
  const cf::Owned<CFErrorRef> error(raw_error);
  if (!string) {
    return unexpected(path_error(WatchErrorKind::no_such_path(), path));
  }
  // Resolved before anything is recorded, so that a failure leaves the two
  // path lists as they were.
  std::string canonical;
  if (const int failure = canonical_path(text, string.get(), canonical);
      failure != 0) {
    throw std::runtime_error(system_message(failure));
  }
  if (!watched_paths) {
    // The array could not be made at construction; try once more now that
    // a path needs it.
    watched_paths.reset(
        CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (!watched_paths) {
      throw std::runtime_error("failed to create the watched path array");
    }
  }
  watched_roots.push_back(WatchedRoot{text, canonical});
  // The array retains the string; our own reference goes with the holder.
  CFArrayAppendValue(watched_paths.get(), string.get());
  string.reset();
  recursion_map.insert_or_assign(PathKey(canonical),
                                 mode == RecursionMode::Recursive);
  return {};
}

WatchResult FsEventWatcher::remove_watched_path(std::string_view path) {
  if (has_nul(path)) {
    return unexpected(path_error(WatchErrorKind::no_such_watch(), path));
  }
  const std::vector<std::size_t> found = find_watched(path);
  if (found.empty()) {
    return unexpected(WatchError(WatchErrorKind::no_such_watch()));
  }
  remove_at(found);
  return {};
}

std::vector<std::string> FsEventWatcher::roots() const {
  std::vector<std::string> found;
  for (const WatchedRoot& root : watched_roots) {
    const PathKey key(root.canonical);
    bool known = false;
    for (const std::string& earlier : found) {
      known = known || PathKey(earlier) == key;
    }
    if (!known) found.push_back(root.canonical);
  }
  return found;
}

std::vector<std::size_t> FsEventWatcher::find_watched(
    std::string_view path) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < watched_roots.size(); ++i) {
    const WatchedRoot& root = watched_roots[i];
    if (same_watched_path(path, root.given) ||
        same_watched_path(path, root.canonical)) {
      found.push_back(i);
    }
  }
  return found;
}

void FsEventWatcher::remove_at(const std::vector<std::size_t>& found) {
  std::vector<std::string> removed;
  // From the last match to the first, so that each index still names the
  // element it named when it was collected.
  for (std::size_t k = found.size(); k > 0; --k) {
    const std::size_t i = found[k - 1];
    CFArrayRemoveValueAtIndex(watched_paths.get(), static_cast<CFIndex>(i));
    removed.push_back(std::move(watched_roots[i].canonical));
    watched_roots.erase(watched_roots.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // A key stays while another watched path still resolves to it.
  for (const std::string& canonical : removed) {
    const PathKey key(canonical);
    bool still_watched = false;
    for (const WatchedRoot& root : watched_roots) {
      still_watched = still_watched || PathKey(root.canonical) == key;
    }
    if (!still_watched) recursion_map.erase(key);
  }
}

WatchResult FsEventWatcher::run() {
  if (WatchResult started = start_run(nullptr); !started) return started;
  return finish_run();
}

WatchResult FsEventWatcher::start_run(StreamStarted started) {
  if (!watched_paths || CFArrayGetCount(watched_paths.get()) == 0) {
    return unexpected(WatchError(WatchErrorKind::no_such_path()));
  }
  auto [done_sender, done_receiver] = make_one_shot_channel<StreamDone>();
  auto context = std::make_unique<StreamContext>(StreamContext{
      handler, recursion_map, kStreamAppliesIgnore ? nullptr : ignore});
  // The stream copies this structure; the context itself stays ours until
  // the worker takes it.
  FSEventStreamContext stream_context{0, context.get(), nullptr, nullptr,
                                      nullptr};
  cf::OwnedStream stream(FSEventStreamCreate(
      kCFAllocatorDefault, &callback, &stream_context, watched_paths.get(),
      start_event_id, latency_seconds, create_flags));
  if (!stream) throw std::runtime_error("failed to create the event stream");
  if (ignore) stream_set_ignore(stream.get(), ignore);
  // Called only while the stream runs, which ends before the context and
  // the handler it holds go.
  stream_set_limit_callback(stream.get(), [shared = context->handler.get()] {
    report_watch_error(shared,
                       WatchError(WatchErrorKind::watch_limit_reached()));
  });
  stream_set_polling(stream.get(), polling);
  auto [hand_over_sender, hand_over_receiver] =
      make_one_shot_channel<HandOver>();
  spawn_worker(std::make_unique<WorkerStart>(WorkerStart{
      std::move(started), std::move(hand_over_sender), std::move(done_sender),
      std::move(context), std::move(stream)}));
  pending_start.emplace(
      PendingStart{std::move(hand_over_receiver), std::move(done_receiver)});
  return {};
}

WatchResult FsEventWatcher::finish_run() {
  if (!pending_start) return {};
  PendingStart pending = std::move(*pending_start);
  pending_start.reset();
  std::optional<HandOver> handed = pending.hand_over.receive();
  if (!handed) {
    throw std::runtime_error(
        "the worker thread ended before handing over its run loop");
  }
  if (!handed->has_value()) {
    throw std::runtime_error("failed to start the event stream: " +
                             handed->error());
  }
  run_loop_slot.emplace(
      RunLoopSlot{std::move(handed->value()).take(), std::move(pending.done)});
  return {};
}

void FsEventWatcher::stop() {
  if (pending_start) {
    // A start that failed leaves nothing to stop; its failure is for
    // finish_run's caller, who no longer asks.
    try {
      static_cast<void>(finish_run());
    } catch (const std::runtime_error&) {
      return;
    }
  }
  if (!run_loop_slot) return;
  RunLoopSlot slot = std::move(*run_loop_slot);
  run_loop_slot.reset();
  CFRunLoopRef loop = slot.run_loop.get();
  // The stop is best given to an idle loop: it is inside CFRunLoopRun and
  // has finished what it was handed. A loop kept busy by input that never
  // pauses would never idle, so after a while it is stopped anyway; a stop
  // takes effect between two callbacks, never inside one. A stop given
  // before the loop has started may be lost on some platforms, so it is
  // repeated until the worker answers. The loop is retained, so repeating
  // it is safe even once the worker has gone.
  const auto idle_deadline = std::chrono::steady_clock::now() + kIdleWait;
  while (CFRunLoopIsWaiting(loop) == 0 &&
         std::chrono::steady_clock::now() < idle_deadline) {
    yield_processor();
  }
  do {
    CFRunLoopStop(loop);
  } while (slot.done.wait_for(kStopRepeat) ==
           OneShotReceiver<StreamDone>::Wait::TimedOut);
  if (!slot.done.receive()) {
    throw std::runtime_error("the runloop may not be finished!");
  }
}

}  // namespace treewatch
