#include "platform/linux/inotify_hub.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "platform/unique_handle.h"

namespace treewatch {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// How long after closing an instance a refused new one is tried again, and
// how often.
constexpr auto kCloseLag = std::chrono::seconds(2);
constexpr auto kCloseRetry = std::chrono::milliseconds(1);
// A bound on one turn of reading for everyone, so that the stream that
// reads gets back to its own events while changes keep coming.
constexpr int kMaxReadsPerPump = 16;
// Events that concern the watch itself reach every stream that holds it,
// whatever it asked for.
constexpr std::uint32_t kForEveryHolder = IN_IGNORED | IN_UNMOUNT;

// A stream that does not read for a while (a long walk, a loop not yet
// running) gets as many events queued as an instance of its own would
// have held, then an overflow, as the kernel would have given it.
std::size_t queue_limit() {
  static const std::size_t limit = [] {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long value = 0;
    in >> value;
    return static_cast<std::size_t>(std::max(value, 16384L));
  }();
  return limit;
}

}  // namespace

class InotifyHub {
 public:
  struct Holder {
    InotifyShare* share;
    std::uint32_t mask;  // the events this share asked for
  };

  // Never destroyed: a stream may still be released on some thread while
  // the process exits. It holds nothing while no stream does.
  static InotifyHub& get() {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    static InotifyHub* const hub = new InotifyHub();
    return *hub;
  }

  // All below: under mutex.
  std::mutex mutex;
  UniqueFd fd;
  // Instances being closed. Closing one waits for the kernel for
  // milliseconds, so it is done without the lock; a new instance refused
  // meanwhile for the limit is tried again once they are closed.
  int closing = 0;
  std::condition_variable closed;
  // When the last close returned. The kernel may count the instance for a
  // moment longer (a watch still in use on another processor is freed
  // after it), so a refusal soon after is tried again for a while.
  std::chrono::steady_clock::time_point last_closed;
  std::uint64_t generation = 0;
  std::vector<InotifyShare*> shares;
  std::unordered_map<int, std::vector<Holder>> watches;

  // Reads what the kernel holds and hands every event to the shares that
  // want it. The reader's own events wake nobody: it reads them next.
  // Returns whether the kernel's queue was read to its end.
  bool pump(const InotifyShare* reader) {
    if (buffer_.empty()) buffer_.resize(kReadBytes / sizeof(std::uint64_t));
    char* const bytes = reinterpret_cast<char*>(buffer_.data());
    for (int reads = 0; reads < kMaxReadsPerPump; ++reads) {
      const ssize_t n = ::read(fd.get(), bytes, kReadBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      for (ssize_t at = 0;
           at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, bytes + at, sizeof event);
        const std::size_t size = sizeof event + event.len;
        dispatch(event, bytes + at, size, reader);
        at += static_cast<ssize_t>(size);
      }
    }
    return false;
  }

  void free_buffer() { std::vector<std::uint64_t>().swap(buffer_); }

 private:
  InotifyHub() {
    // A forked child must not read its parent's instance (it would take
    // the parent's events away), and no stream of the parent runs in it:
    // the child starts without an instance and makes its own when it
    // watches.
    pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                   [] {
                     InotifyHub& hub = get();
                     hub.fd.reset();
                     hub.shares.clear();
                     hub.watches.clear();
                     hub.closing = 0;  // the closing threads are not here
                     ++hub.generation;
                     hub.mutex.unlock();
                   });
  }

  void deliver(InotifyShare* share, const void* event, std::size_t size,
               bool overflow, const InotifyShare* reader) {
    const std::lock_guard lock(share->queue_mutex_);
    if (!share->enqueue(event, size, overflow) || share == reader) return;
    if (share->woken_ || !share->wake_) return;
    share->woken_ = true;
    // Under the queue's lock, so that no call comes after set_wake({}).
    share->wake_();
  }

  void dispatch(const inotify_event& event, const char* bytes, std::size_t size,
                const InotifyShare* reader) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // The kernel cannot say whose events it dropped: everyone resyncs.
      for (InotifyShare* share : shares) {
        deliver(share, bytes, size, true, reader);
      }
      return;
    }
    const auto it = watches.find(event.wd);
    if (it == watches.end()) return;  // removed by the last stream to hold it
    for (const Holder& holder : it->second) {
      if ((event.mask & (holder.mask | kForEveryHolder)) != 0) {
        deliver(holder.share, bytes, size, false, reader);
      }
    }
    if ((event.mask & IN_IGNORED) != 0) {
      // The kernel dropped the watch: nobody holds it any more, and the
      // number may come back for another directory.
      for (const Holder& holder : it->second)
        holder.share->wds_.erase(it->first);
      watches.erase(it);
    }
  }

  std::vector<std::uint64_t> buffer_;  // aligned for inotify_event
};

std::unique_ptr<InotifyShare> InotifyShare::open() {
  InotifyHub& hub = InotifyHub::get();
  std::unique_lock lock(hub.mutex);
  while (!hub.fd) {
    hub.fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (hub.fd) break;
    // EMFILE stands for the instance limit and the descriptor limit alike;
    // either may be waiting for the instance being closed.
    const int error = errno;
    const bool limit = error == EMFILE || error == ENFILE;
    if (limit && hub.closing > 0) {
      hub.closed.wait(lock, [&] { return hub.closing == 0; });
    } else if (limit &&
               std::chrono::steady_clock::now() < hub.last_closed + kCloseLag) {
      hub.closed.wait_for(lock, kCloseRetry);
    } else {
      errno = error;
      return nullptr;
    }
  }
  std::unique_ptr<InotifyShare> share(
      new InotifyShare(hub.fd.get(), hub.generation));
  try {
    hub.shares.push_back(share.get());
  } catch (...) {
    if (hub.shares.empty()) hub.fd.reset();
    errno = ENOMEM;
    return nullptr;
  }
  return share;
}

InotifyShare::~InotifyShare() {
  InotifyHub& hub = InotifyHub::get();
  std::unique_lock lock(hub.mutex);
  if (generation_ != hub.generation) return;
  std::erase(hub.shares, this);
  if (hub.shares.empty()) {
    // Closing drops every watch at once. The next share opens an instance
    // of its own meanwhile.
    hub.watches.clear();
    hub.free_buffer();
    UniqueFd instance = std::move(hub.fd);
    ++hub.closing;
    lock.unlock();
    instance.reset();
    lock.lock();
    hub.last_closed = std::chrono::steady_clock::now();
    if (--hub.closing == 0) hub.closed.notify_all();
    return;
  }
  for (const int wd : wds_) {
    const auto it = hub.watches.find(wd);
    if (it == hub.watches.end()) continue;
    std::erase_if(it->second, [this](const InotifyHub::Holder& h) {
      return h.share == this;
    });
    if (!it->second.empty()) continue;
    hub.watches.erase(it);
    inotify_rm_watch(hub.fd.get(), wd);
  }
}

int InotifyShare::add_watch(const char* path, std::uint32_t mask) noexcept {
  InotifyHub& hub = InotifyHub::get();
  const std::lock_guard lock(hub.mutex);
  // What the kernel queued before this watch was placed belongs to the
  // streams that held it then, not to this one.
  if (hub.shares.size() > 1) hub.pump(nullptr);
  const int wd = inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
  if (wd < 0) return wd;
  const std::uint32_t wanted = mask & IN_ALL_EVENTS;
  try {
    std::vector<InotifyHub::Holder>& holders = hub.watches[wd];
    const auto it = std::find_if(
        holders.begin(), holders.end(),
        [this](const InotifyHub::Holder& h) { return h.share == this; });
    if (it == holders.end()) {
      holders.push_back({this, wanted});
      wds_.insert(wd);
    } else {
      it->mask = (mask & IN_MASK_ADD) != 0 ? it->mask | wanted : wanted;
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return wd;
}

int InotifyShare::rm_watch(int wd) noexcept {
  InotifyHub& hub = InotifyHub::get();
  const std::lock_guard lock(hub.mutex);
  const auto it = hub.watches.find(wd);
  if (it == hub.watches.end() || wds_.erase(wd) == 0) {
    errno = EINVAL;
    return -1;
  }
  std::erase_if(it->second, [this](const InotifyHub::Holder& h) {
    return h.share == this;
  });
  if (!it->second.empty()) return 0;
  hub.watches.erase(it);
  return inotify_rm_watch(fd_, wd);
}

ssize_t InotifyShare::read(void* buffer, std::size_t size) noexcept {
  {
    const std::lock_guard lock(queue_mutex_);
    if (head_ < queue_.size()) return take(buffer, size);
  }
  // Empty only once the kernel holds nothing either: the stream takes the
  // end of its queue to mean that every event of its past has been read.
  for (;;) {
    bool drained = false;
    {
      InotifyHub& hub = InotifyHub::get();
      const std::lock_guard lock(hub.mutex);
      drained = hub.pump(this);
    }
    const std::lock_guard lock(queue_mutex_);
    if (head_ < queue_.size()) return take(buffer, size);
    if (!drained) continue;
    woken_ = false;
    errno = EAGAIN;
    return -1;
  }
}

void InotifyShare::set_wake(std::function<void()> wake) {
  const std::lock_guard lock(queue_mutex_);
  wake_ = std::move(wake);
}

bool InotifyShare::enqueue(const void* event, std::size_t bytes,
                           bool overflow) {
  // Full: the overflow is queued already, and nothing goes in until the
  // stream has read.
  if (full_) return false;
  if (overflow && last_overflow_) return false;
  inotify_event lost{};
  if (queued_ >= queue_limit()) {
    lost.wd = -1;
    lost.mask = IN_Q_OVERFLOW;
    event = &lost;
    bytes = sizeof lost;
    overflow = true;
    full_ = true;
  }
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  try {
    const auto* from = static_cast<const char*>(event);
    queue_.insert(queue_.end(), from, from + bytes);
  } catch (...) {
    return false;  // lost, like an event the kernel had no room for
  }
  ++queued_;
  last_overflow_ = overflow;
  return true;
}

ssize_t InotifyShare::take(void* buffer, std::size_t size) {
  std::size_t end = head_;
  std::size_t events = 0;
  while (end + sizeof(inotify_event) <= queue_.size()) {
    inotify_event header{};
    std::memcpy(&header, queue_.data() + end, sizeof header);
    const std::size_t next = end + sizeof header + header.len;
    if (next - head_ > size) break;
    end = next;
    ++events;
  }
  if (end == head_) {
    errno = EINVAL;  // as the kernel says of a buffer too small for one
    return -1;
  }
  std::memcpy(buffer, queue_.data() + head_, end - head_);
  const auto n = static_cast<ssize_t>(end - head_);
  head_ = end;
  queued_ -= events;
  full_ = false;
  // Reclaimed from the front once most of it has been read.
  if (head_ > 64 * 1024 && head_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(head_));
    head_ = 0;
  }
  return n;
}

}  // namespace treewatch
