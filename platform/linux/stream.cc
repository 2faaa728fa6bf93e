// The stream's backend over the inotify reader: a run-loop source that
// waits on the process's shared inotify instance, and is also woken when
// another stream has read events of this one.
#include "platform/common/stream.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsevents.h"
#include "platform/linux/blind_mounts.h"
#include "platform/linux/inotify_limits.h"
#include "platform/linux/inotify_reader.h"
#include "platform/linux/mount_monitor.h"
#include "platform/linux/run_loop.h"
#include "platform/linux/stream_internal.h"
#include "platform/linux/tree_poller.h"
#include "platform/unique_handle.h"

namespace {

// How long a start waits for the poller's first look at the mounts it polls,
// after which changes are reported; a share that does not answer for longer
// is taken in when it does.
constexpr std::chrono::milliseconds kFirstLook{10000};

// Joins the shared inotify instance and returns the errno of its failure,
// or 0. spare_error is the errno of taking a plain descriptor just before
// (0 when one could be had), which tells the two meanings of EMFILE apart:
// a probe after the failure would see a descriptor that another thread
// closed meanwhile, such as a stopped stream's worker letting go of its run
// loop.
int open_instance(treewatch::InotifyReader& reader, int& spare_error) {
  {
    const treewatch::UniqueFd spare(eventfd(0, EFD_CLOEXEC));
    spare_error = spare ? 0 : errno;
  }
  return reader.open();
}

}  // namespace

class InotifyStream;

// The stream's second source: a change of the mount table, which whichever
// stream saw it on the process's shared descriptor signals to every stream.
struct MountSource final : treewatch::RunLoopSource {
  explicit MountSource(InotifyStream& s) : stream(s) {}
  void perform() noexcept override;
  InotifyStream& stream;
};

// Waits on the mount table's shared descriptor. Its priority condition is
// reported to one poll only, so the loop that sees it tells everyone.
struct MountDoorbell final : treewatch::RunLoopSource {
  void perform() noexcept override { treewatch::mount_table_changed(); }
};

// The stream's third source: records the poller found on blind mounts.
struct PollSource final : treewatch::RunLoopSource {
  explicit PollSource(InotifyStream& s) : stream(s) {}
  void perform() noexcept override;
  InotifyStream& stream;
};

// The stream's first source: the shared inotify instance, and the wake-ups
// of the other streams that read it.
class InotifyStream final : public treewatch::StreamBackend,
                            public treewatch::RunLoopSource {
 public:
  explicit InotifyStream(FSEventStreamObject& s) : stream(s), paths(s.paths) {}

  std::string start(CFRunLoopRef on) override;
  void stop() noexcept override;

  // The loop's thread, inside CFRunLoopRun.
  void perform() noexcept override;
  void perform_mounts() noexcept;
  void perform_poll() noexcept;
  bool deliver(treewatch::RecordBatch& batch) noexcept {
    return stream.deliver(batch);
  }
  // Delivers what inotify reported, which the poller then need not report.
  bool deliver_read(treewatch::RecordBatch& batch) noexcept;
  // Polls the blind mounts of the tree as it is now; the poller's first
  // look at new ones runs meanwhile, until wait_for_first_look.
  void update_polling();
  void wait_for_first_look();
  // Asks the loop to come back when the reader has something to try again.
  void arm_retry() noexcept;
  // Tells of the watch limit, after the records that came with it.
  void tell_limit() noexcept;

  // Fixed at creation.
  FSEventStreamObject& stream;
  const std::vector<std::string>& paths;

  // The thread of the loop the stream is scheduled on (or, before that loop
  // runs, the thread that schedules and starts it).
  CFRunLoopRef loop = nullptr;
  // Turns false with the stream's stop, which the callback may call while
  // a batch is delivered: what follows a delivery looks here.
  bool started = false;
  bool performing = false;
  std::unique_ptr<treewatch::InotifyReader> reader;
  // Set before the start; handed to each reader the stream starts.
  std::shared_ptr<const treewatch::IgnoreMatcher> ignore;
  std::function<void()> limit_reached;
  std::size_t read_bytes = 0;
  treewatch::PollSettings polling;
  MountSource mounts{*this};
  MountDoorbell doorbell;
  PollSource poll_source{*this};
  std::unique_ptr<treewatch::TreePoller> poller;
  // The roots' file system numbers, taken at the start: on the loop's
  // thread later, a share that stopped answering would block it.
  std::vector<std::uint64_t> root_numbers;
  // Records made while starting, delivered on the loop's first turn.
  treewatch::RecordBatch start_records;
};

bool InotifyStream::deliver_read(treewatch::RecordBatch& batch) noexcept {
  if (poller) {
    try {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (poller->polls(batch.path(i))) poller->refresh(batch.path(i));
      }
    } catch (...) {
      // Without memory the poller may report the change a second time.
    }
  }
  return deliver(batch);
}

void InotifyStream::perform() noexcept {
  performing = true;
  try {
    if (!start_records.empty()) {
      treewatch::RecordBatch records = std::move(start_records);
      start_records.clear();
      deliver_read(records);
    }
    if (started && reader) {
      const bool drained = reader->drain([this](treewatch::RecordBatch& batch) {
        return deliver_read(batch);
      });
      // What is left in the stream's share wakes nothing by itself.
      if (!drained && started) treewatch::run_loop_signal(loop, this);
      tell_limit();
      arm_retry();
    }
  } catch (...) {
    std::fputs("treewatch: out of memory while reading file events\n", stderr);
  }
  performing = false;
}

void InotifyStream::perform_mounts() noexcept {
  performing = true;
  try {
    // The queue first: what it holds happened before the mount change was
    // seen, and the tree must be up to date before it is walked again.
    const auto each = [this](treewatch::RecordBatch& batch) {
      return deliver_read(batch);
    };
    if (started && reader) {
      if (!reader->drain(each)) {
        // The table's change was told once: this source comes back for it,
        // after the rest of the queue, which needs a wake-up of its own.
        if (started) {
          treewatch::run_loop_signal(loop, this);
          treewatch::run_loop_signal(loop, &mounts);
        }
      } else if (started) {
        treewatch::RecordBatch batch;
        reader->mounts_changed(batch);
        // Before the mount's record: once it is seen, a change behind the
        // mount is the poller's to report.
        update_polling();
        wait_for_first_look();
        if (!batch.empty()) deliver_read(batch);
        tell_limit();
        arm_retry();
      }
    }
  } catch (...) {
    std::fputs("treewatch: out of memory while reading the mount table\n",
               stderr);
  }
  performing = false;
}

void InotifyStream::perform_poll() noexcept {
  if (!started || !poller) return;
  performing = true;
  try {
    treewatch::RecordBatch batch;
    poller->take(batch);
    if (!batch.empty()) deliver(batch);
  } catch (...) {
    std::fputs("treewatch: out of memory while delivering polled changes\n",
               stderr);
  }
  performing = false;
}

void InotifyStream::update_polling() {
  if (polling.mode == treewatch::PollMode::Never) return;
  std::vector<treewatch::PolledMount> polled = treewatch::polled_mounts(
      paths, root_numbers, treewatch::read_mount_table(),
      polling.mode == treewatch::PollMode::Always);
  if (!poller) {
    if (polled.empty()) return;
    poller = std::make_unique<treewatch::TreePoller>(
        ignore, treewatch::TreePoller::Settings{
                    polling.interval_ms, polling.notice,
                    [loop = loop, source = &poll_source] {
                      treewatch::run_loop_signal(loop, source);
                    }});
  } else if (polled.size() == poller->mounts().size() &&
             std::equal(polled.begin(), polled.end(), poller->mounts().begin(),
                        [](const auto& a, const auto& b) {
                          return a.path == b.path;
                        })) {
    return;
  }
  poller->set_mounts(std::move(polled));
}

void InotifyStream::wait_for_first_look() {
  if (poller) poller->wait_for_first_look(kFirstLook);
}

void PollSource::perform() noexcept { stream.perform_poll(); }

void InotifyStream::arm_retry() noexcept {
  if (!started || !reader) return;
  const int delay = reader->retry_delay();
  if (delay >= 0) treewatch::run_loop_perform_after(loop, this, delay);
}

void InotifyStream::tell_limit() noexcept {
  if (!started || !reader || !reader->take_limit_news() || !limit_reached) {
    return;
  }
  try {
    limit_reached();
  } catch (...) {
    std::fputs("treewatch: out of memory while telling of the watch limit\n",
               stderr);
  }
}

void MountSource::perform() noexcept { stream.perform_mounts(); }

void InotifyStream::stop() noexcept {
  if (!started) return;
  started = false;
  if (reader) {
    reader->set_wake({});
    reader->set_mount_wake({});
  }
  treewatch::run_loop_remove(loop, this);
  treewatch::run_loop_remove(loop, &doorbell);
  treewatch::run_loop_remove(loop, &mounts);
  // Stopped before its source goes, so that it signals the loop no more.
  if (poller) poller->stop();
  poller.reset();
  treewatch::run_loop_remove(loop, &poll_source);
  start_records.clear();
  // The reader, and with it the stream's watches, goes with the stream's
  // release or its next start; a stopped stream reads nothing anyway.
}

std::string InotifyStream::start(CFRunLoopRef on) {
  loop = on;
  try {
    auto opened = std::make_unique<treewatch::InotifyReader>(paths);
    opened->set_ignore(ignore);
    opened->set_read_bytes(read_bytes);
    int spare_error = 0;
    if (const int open_error = open_instance(*opened, spare_error);
        open_error != 0) {
      return treewatch::inotify_init_failure(open_error, spare_error);
    }
    if (const int error = treewatch::run_loop_add_fd(
            loop, opened->fd(), this, treewatch::FdCondition::SharedReadable);
        error != 0) {
      return std::string("cannot wait for file events: ") +
             std::strerror(error);
    }
    opened->set_wake(
        [loop = loop, this] { treewatch::run_loop_signal(loop, this); });
    // Without the mount table, mounts made while watching go unseen; the
    // rest works as before.
    if (opened->mount_fd() >= 0 &&
        treewatch::run_loop_add_fd(loop, opened->mount_fd(), &doorbell,
                                   treewatch::FdCondition::Priority) == 0) {
      opened->set_mount_wake(
          [loop = loop, this] { treewatch::run_loop_signal(loop, &mounts); });
    }
    started = true;
    reader = std::move(opened);
    // The poller's first look goes on while the tree is walked.
    if (polling.mode != treewatch::PollMode::Never) {
      root_numbers = treewatch::file_system_numbers(paths);
    }
    update_polling();
    std::string unwatchable = reader->start(start_records);
    if (!unwatchable.empty()) {
      stop();
      reader.reset();
      return unwatchable;
    }
    if (!start_records.empty() || reader->has_limit_news()) {
      treewatch::run_loop_signal(loop, this);
    }
    wait_for_first_look();
    arm_retry();
    return {};
  } catch (...) {
    stop();
    throw;
  }
}

namespace treewatch {

std::unique_ptr<StreamBackend> make_stream_backend(
    FSEventStreamObject& stream) {
  return std::make_unique<InotifyStream>(stream);
}

namespace {

InotifyStream& backend_of(FSEventStreamRef stream) noexcept {
  return static_cast<InotifyStream&>(*stream->backend);
}

const InotifyStream& backend_of(ConstFSEventStreamRef stream) noexcept {
  return static_cast<const InotifyStream&>(*stream->backend);
}

}  // namespace

void stream_set_ignore(FSEventStreamRef stream,
                       std::shared_ptr<const IgnoreMatcher> matcher) {
  if (stream != nullptr && !stream->started) {
    backend_of(stream).ignore = std::move(matcher);
  }
}

void stream_set_limit_callback(FSEventStreamRef stream,
                               std::function<void()> reached) {
  if (stream != nullptr && !stream->started) {
    backend_of(stream).limit_reached = std::move(reached);
  }
}

void stream_set_read_bytes(FSEventStreamRef stream,
                           std::size_t bytes) noexcept {
  if (stream != nullptr && !stream->started) {
    backend_of(stream).read_bytes = bytes;
  }
}

void stream_set_polling(FSEventStreamRef stream, const PollSettings& settings) {
  if (stream != nullptr && !stream->started) {
    backend_of(stream).polling = settings;
  }
}

std::string inotify_init_failure(int error, int spare_error) {
  if (error == ENOTSUP) {
    return "cannot share the process's inotify instance: its list of "
           "watches in /proc/self/fdinfo cannot be read";
  }
  const std::string what = "cannot create an inotify instance: ";
  if (error != EMFILE || (spare_error != 0 && spare_error != EMFILE)) {
    return what + std::strerror(error);
  }
  // EMFILE stands for both the per-user instance limit and the process's
  // descriptor limit; only the latter refuses a plain descriptor too.
  if (spare_error == EMFILE) {
    return what + "the process has no file descriptor left (" +
           std::strerror(error) + ")";
  }
  const long limit = inotify_limit("instances");
  std::string text = what + "the limit fs.inotify.max_user_instances ";
  if (limit >= 0) text.append("(").append(std::to_string(limit)).append(") ");
  return text
      .append(
          "is reached; raise it, for example with: sysctl "
          "fs.inotify.max_user_instances=")
      .append(std::to_string(std::max(1024L, limit * 4)));
}

std::size_t stream_watch_count(ConstFSEventStreamRef stream) noexcept {
  if (stream == nullptr) return 0;
  const InotifyStream& backend = backend_of(stream);
  return backend.reader ? backend.reader->watch_count() : 0;
}

}  // namespace treewatch
