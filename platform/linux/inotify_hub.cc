#include "platform/linux/inotify_hub.h"

#include <linux/limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/inotify_limits.h"
#include "platform/linux/kernel_text.h"
#include "platform/unique_handle.h"

namespace treewatch {
namespace {

// One read of the kernel, and one block of a share's queue.
constexpr std::size_t kChunkBytes = 64 * 1024;
// The largest event the kernel writes: its name padded to a multiple of
// the header's size. A read that leaves this much room emptied the queue,
// as the kernel fills the buffer while events fit.
constexpr std::size_t kMaxEventBytes = sizeof(inotify_event) + NAME_MAX + 1;
// What a share's queue holds at most (about a million events of short
// names) before an overflow stands for what comes next, as it does in the
// kernel's queue, whose limit is far lower.
constexpr std::size_t kMaxQueuedBytes = std::size_t{32} * 1024 * 1024;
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

// One read of the kernel's queue: bytes read, 0 when it is empty (or the
// instance is gone).
ssize_t read_kernel(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    return std::max<ssize_t>(n, 0);
  }
}

bool read_to_end(ssize_t n, std::size_t size) {
  return static_cast<std::size_t>(n) + kMaxEventBytes <= size;
}

struct Holder {
  InotifyShare* share = nullptr;
  std::uint32_t mask = 0;  // the events this share asked for
};

// The holders of every kernel watch, by watch descriptor. A directory
// watched by one stream, the usual case, costs one slot of an open table
// and no allocation of its own: this is memory per watched directory.
// Further holders of a descriptor go in a map beside it.
class WatchTable {
 public:
  // Calls fn(holder) for each holder of wd, the first first.
  template <typename Fn>
  void each(int wd, Fn&& fn) const {
    const Slot* slot = find(wd);
    if (slot == nullptr) return;
    fn(slot->first);
    if (!slot->more) return;
    for (const Holder& h : more_.at(wd)) fn(h);
  }
  bool contains(int wd) const noexcept { return find(wd) != nullptr; }
  // Calls fn(wd, holder) for every holder of every descriptor.
  template <typename Fn>
  void each_holding(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.wd >= 0) each(slot.wd, [&](const Holder& h) { fn(slot.wd, h); });
    }
  }

  // Adds share as a holder of wd, or widens or replaces its mask.
  void hold(int wd, InotifyShare* share, std::uint32_t mask, bool add) {
    if (Slot* slot = find(wd)) {
      if (slot->first.share == share) {
        slot->first.mask = add ? slot->first.mask | mask : mask;
        return;
      }
      std::vector<Holder>& more = more_[wd];
      slot->more = true;
      for (Holder& h : more) {
        if (h.share != share) continue;
        h.mask = add ? h.mask | mask : mask;
        return;
      }
      more.push_back({share, mask});
      return;
    }
    // Tombstones count: a probe ends only at an empty slot.
    if ((used_ + tombs_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& slot = slots_[probe_free(wd)];
    if (slot.wd == kTomb) --tombs_;
    slot = Slot{wd, false, {share, mask}};
    ++used_;
  }

  // Drops share as a holder of wd; returns whether it held it, and in
  // left whether anyone still does.
  bool release(int wd, const InotifyShare* share, bool& left) {
    Slot* slot = find(wd);
    if (slot == nullptr) return false;
    if (slot->more) {
      std::vector<Holder>& more = more_.at(wd);
      if (slot->first.share == share) {
        slot->first = more.back();
        more.pop_back();
      } else {
        const auto it =
            std::find_if(more.begin(), more.end(),
                         [&](const Holder& h) { return h.share == share; });
        if (it == more.end()) return false;
        more.erase(it);
      }
      if (more.empty()) {
        more_.erase(wd);
        slot->more = false;
      }
      left = true;
      return true;
    }
    if (slot->first.share != share) return false;
    erase(wd);
    left = false;
    return true;
  }

  void erase(int wd) {
    Slot* slot = find(wd);
    if (slot == nullptr) return;
    if (slot->more) more_.erase(wd);
    *slot = Slot{kTomb, false, {}};
    --used_;
    ++tombs_;
  }

  // The descriptors share holds.
  std::vector<int> held_by(const InotifyShare* share) const {
    std::vector<int> wds;
    for (const Slot& slot : slots_) {
      if (slot.wd < 0) continue;
      bool holds = slot.first.share == share;
      if (!holds && slot.more) {
        for (const Holder& h : more_.at(slot.wd)) holds |= h.share == share;
      }
      if (holds) wds.push_back(slot.wd);
    }
    return wds;
  }

  void clear() {
    std::vector<Slot>().swap(slots_);
    more_.clear();
    used_ = 0;
    tombs_ = 0;
  }

 private:
  static constexpr int kEmpty = -1;
  static constexpr int kTomb = -2;
  struct Slot {
    int wd = kEmpty;
    bool more = false;  // further holders in more_
    Holder first;
  };

  std::size_t index(int wd) const noexcept {
    // Descriptors count up from one: a multiplicative hash spreads them.
    return (static_cast<std::size_t>(static_cast<unsigned>(wd)) *
            0x9E3779B97F4A7C15ULL) &
           (slots_.size() - 1);
  }
  const Slot* find(int wd) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = index(wd);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].wd == wd) return &slots_[i];
      if (slots_[i].wd == kEmpty) return nullptr;
    }
  }
  Slot* find(int wd) noexcept {
    return const_cast<Slot*>(std::as_const(*this).find(wd));
  }
  std::size_t probe_free(int wd) const noexcept {
    for (std::size_t i = index(wd);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].wd < 0) return i;
    }
  }
  void grow() {
    // Doubled only when live slots need it; tombstones alone rehash in
    // place.
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    if ((used_ + 1) * 2 > size) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    tombs_ = 0;
    for (const Slot& slot : old) {
      if (slot.wd >= 0) slots_[probe_free(slot.wd)] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t tombs_ = 0;
  std::unordered_map<int, std::vector<Holder>> more_;
};

}  // namespace

class InotifyHub {
 public:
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
  WatchTable watches;

  // Reads what the kernel holds and hands every event to the shares that
  // want it. The reader's own events wake nobody: it reads them next.
  // Returns whether the kernel's queue was read to its end.
  bool pump(InotifyShare* reader) {
    if (shares.size() == 1) return pump_alone(*shares.front(), reader);
    if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<std::uint64_t[]>(
          kChunkBytes / sizeof(std::uint64_t));
    }
    char* const bytes = reinterpret_cast<char*>(buffer_.get());
    for (int reads = 0; reads < kMaxReadsPerPump; ++reads) {
      const ssize_t n = read_kernel(fd.get(), bytes, kChunkBytes);
      for (ssize_t at = 0;
           at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, bytes + at, sizeof event);
        const std::size_t size = sizeof event + event.len;
        dispatch(event, bytes + at, size, reader);
        at += static_cast<ssize_t>(size);
      }
      if (read_to_end(n, kChunkBytes)) return true;
    }
    return false;
  }

  // A share alone owns every event: the kernel's reads go into its queue as
  // they are.
  bool pump_alone(InotifyShare& share, const InotifyShare* reader) {
    for (int reads = 0; reads < kMaxReadsPerPump; ++reads) {
      InotifyShare::Chunk chunk;
      {
        const std::lock_guard lock(share.queue_mutex_);
        chunk = share.fresh_chunk();
      }
      // Without memory the kernel keeps the events, and its descriptor
      // stays readable.
      if (!chunk.words) return true;
      const ssize_t n = read_kernel(fd.get(), chunk.bytes(), kChunkBytes);
      chunk.size = static_cast<std::size_t>(n);
      const std::lock_guard lock(share.queue_mutex_);
      if (n == 0) {
        share.recycle(std::move(chunk));
        return true;
      }
      share.enqueue_chunk(std::move(chunk));
      if (&share != reader) wake(share);
      if (read_to_end(n, kChunkBytes)) return true;
    }
    return false;
  }

  // Under the share's queue lock.
  static void wake(InotifyShare& share) {
    if (share.woken_ || !share.wake_) return;
    share.woken_ = true;
    // Under the queue's lock, so that no call comes after set_wake({}).
    share.wake_();
  }

  // The share's own next chunk read from the kernel, lent as it is, when it
  // is alone and nothing is queued before it.
  bool read_alone(InotifyShare& share, InotifyShare::Events& out) {
    {
      const std::lock_guard lock(share.queue_mutex_);
      if (shares.size() != 1 || !share.queue_.empty()) return false;
      share.recycle(std::move(share.lent_));
      share.lent_ = share.fresh_chunk();
      if (!share.lent_.words) return false;
    }
    InotifyShare::Chunk& chunk = share.lent_;
    const ssize_t n = read_kernel(fd.get(), chunk.bytes(), kChunkBytes);
    chunk.size = static_cast<std::size_t>(n);
    out.data = chunk.bytes();
    out.size = chunk.size;
    if (n == 0) {
      const std::lock_guard lock(share.queue_mutex_);
      share.woken_ = false;
    }
    return true;
  }

  void free_buffer() { buffer_.reset(); }

  // A second share joins: the first, alone so far, held every watch of the
  // instance without a word in the table, which now learns them from the
  // kernel's own list, with their masks. Returns false, with errno set,
  // when the list cannot be read; the table is then left empty.
  bool track(InotifyShare* sole) {
    const std::optional<std::string> text =
        read_kernel_text("/proc/self/fdinfo/" + std::to_string(fd.get()));
    if (!text) return false;
    const std::optional<std::vector<InotifyWatchInfo>> listed =
        parse_inotify_fdinfo(*text);
    if (!listed) {
      errno = EPROTO;
      return false;
    }
    for (const InotifyWatchInfo& watch : *listed) {
      watches.hold(watch.wd, sole, watch.mask & IN_ALL_EVENTS, false);
    }
    // A watch the kernel dropped before the list was read is not in it, but
    // its events, up to its IN_IGNORED, may still be queued: all that is
    // queued now is the sole share's, and goes to it before anyone else
    // can add a watch.
    while (!pump(nullptr)) {
    }
    return true;
  }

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
    wake(*share);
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
    if (shares.size() == 1) {
      // Alone, a share holds every watch of the instance, as it would hold
      // every watch of an instance of its own. The table is still being
      // filled while a second share joins.
      deliver(shares.front(), bytes, size, false, reader);
      if ((event.mask & IN_IGNORED) != 0) watches.erase(event.wd);
      return;
    }
    // A descriptor no one holds was removed by the last stream to hold it.
    watches.each(event.wd, [&](const Holder& holder) {
      if ((event.mask & (holder.mask | kForEveryHolder)) != 0) {
        deliver(holder.share, bytes, size, false, reader);
      }
    });
    if ((event.mask & IN_IGNORED) != 0) {
      // The kernel dropped the watch: nobody holds it any more, and the
      // number may come back for another directory.
      watches.erase(event.wd);
    }
  }

  std::unique_ptr<std::uint64_t[]> buffer_;  // aligned for inotify_event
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
  // Made only once nothing can fail: a share given up here would take
  // the hub's lock, held now, in its destructor.
  try {
    hub.shares.reserve(hub.shares.size() + 1);
    if (hub.shares.size() == 1 && !hub.track(hub.shares.front())) {
      // Without the list, the first share's watches cannot be told from
      // the second's: sharing would lose the first one's events.
      hub.watches.clear();
      errno = ENOTSUP;
      return nullptr;
    }
  } catch (...) {
    hub.watches.clear();
    if (hub.shares.empty()) hub.fd.reset();
    errno = ENOMEM;
    return nullptr;
  }
  std::unique_ptr<InotifyShare> share(
      new InotifyShare(hub.fd.get(), hub.generation));
  hub.shares.push_back(share.get());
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
  for (const int wd : hub.watches.held_by(this)) {
    bool left = false;
    hub.watches.release(wd, this, left);
    if (!left) inotify_rm_watch(hub.fd.get(), wd);
  }
  // The one share left holds every watch still there.
  if (hub.shares.size() == 1) hub.watches.clear();
}

std::vector<InotifyHolding> inotify_hub_table() {
  InotifyHub& hub = InotifyHub::get();
  const std::lock_guard lock(hub.mutex);
  std::vector<InotifyHolding> table;
  hub.watches.each_holding([&](int wd, const Holder& holder) {
    table.push_back({wd, holder.share, holder.mask});
  });
  return table;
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
  if (hub.shares.size() == 1) return wd;  // alone: the kernel's list is ours
  try {
    hub.watches.hold(wd, this, wanted, (mask & IN_MASK_ADD) != 0);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return wd;
}

int InotifyShare::rm_watch(int wd) noexcept {
  InotifyHub& hub = InotifyHub::get();
  const std::lock_guard lock(hub.mutex);
  if (hub.shares.size() == 1) return inotify_rm_watch(fd_, wd);
  bool left = false;
  if (!hub.watches.release(wd, this, left)) {
    errno = EINVAL;
    return -1;
  }
  if (left) return 0;
  return inotify_rm_watch(fd_, wd);
}

ssize_t InotifyShare::read(void* buffer, std::size_t size) noexcept {
  {
    const std::lock_guard lock(queue_mutex_);
    recycle(std::move(lent_));
    if (!queue_.empty()) return take(buffer, size);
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
    if (!queue_.empty()) return take(buffer, size);
    if (!drained) continue;
    woken_ = false;
    errno = EAGAIN;
    return -1;
  }
}

InotifyShare::Events InotifyShare::next() noexcept {
  InotifyHub& hub = InotifyHub::get();
  Events out;
  for (;;) {
    {
      const std::lock_guard lock(queue_mutex_);
      recycle(std::move(lent_));
      if (!queue_.empty()) {
        lent_ = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= lent_.size - lent_.head;
        full_ = false;
        out.data = lent_.bytes() + lent_.head;
        out.size = lent_.size - lent_.head;
        return out;
      }
    }
    bool drained = false;
    {
      const std::lock_guard lock(hub.mutex);
      if (generation_ == hub.generation && hub.read_alone(*this, out)) {
        return out;
      }
      drained = hub.pump(this);
    }
    const std::lock_guard lock(queue_mutex_);
    if (!queue_.empty()) continue;
    if (!drained) continue;
    woken_ = false;
    return out;
  }
}

void InotifyShare::fill() noexcept {
  InotifyHub& hub = InotifyHub::get();
  // A thread that holds the lock reads for everyone already.
  const std::unique_lock lock(hub.mutex, std::try_to_lock);
  if (!lock.owns_lock() || generation_ != hub.generation) return;
  hub.pump(this);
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
  if (queued_bytes_ + bytes > kMaxQueuedBytes) {
    lost.wd = -1;
    lost.mask = IN_Q_OVERFLOW;
    event = &lost;
    bytes = sizeof lost;
    overflow = true;
    full_ = true;
  }
  try {
    if (queue_.empty() || queue_.back().size + bytes > kChunkBytes) {
      queue_.push_back(fresh_chunk());
    }
  } catch (...) {
    return false;  // lost, like an event the kernel had no room for
  }
  if (!queue_.back().words) {
    queue_.pop_back();
    return false;
  }
  Chunk& tail = queue_.back();
  std::memcpy(tail.bytes() + tail.size, event, bytes);
  tail.size += bytes;
  queued_bytes_ += bytes;
  last_overflow_ = overflow;
  return true;
}

void InotifyShare::enqueue_chunk(Chunk&& chunk) {
  if (!full_ && queued_bytes_ + chunk.size <= kMaxQueuedBytes) {
    // Whether the last event is an overflow matters only between shares.
    last_overflow_ = false;
    queued_bytes_ += chunk.size;
    try {
      queue_.push_back(std::move(chunk));
      return;
    } catch (...) {
      queued_bytes_ -= chunk.size;
    }
  }
  recycle(std::move(chunk));
  inotify_event lost{};
  lost.wd = -1;
  lost.mask = IN_Q_OVERFLOW;
  enqueue(&lost, sizeof lost, true);
  full_ = true;
}

ssize_t InotifyShare::take(void* buffer, std::size_t size) {
  Chunk& front = queue_.front();
  std::size_t end = front.head;
  while (end + sizeof(inotify_event) <= front.size) {
    inotify_event header{};
    std::memcpy(&header, front.bytes() + end, sizeof header);
    const std::size_t next = end + sizeof header + header.len;
    if (next - front.head > size) break;
    end = next;
  }
  if (end == front.head) {
    errno = EINVAL;  // as the kernel says of a buffer too small for one
    return -1;
  }
  const std::size_t n = end - front.head;
  std::memcpy(buffer, front.bytes() + front.head, n);
  front.head = end;
  queued_bytes_ -= n;
  full_ = false;
  if (front.head == front.size) {
    recycle(std::move(front));
    queue_.pop_front();
  }
  return static_cast<ssize_t>(n);
}

InotifyShare::Chunk InotifyShare::fresh_chunk() {
  Chunk chunk = std::move(spare_);
  spare_ = Chunk{};
  // Pages untouched stay out of memory: a quiet stream's chunk costs what
  // its few events filled.
  if (!chunk.words) {
    // Left uninitialized on purpose; null when memory is short.
    chunk.words.reset(new (std::nothrow)
                          std::uint64_t[kChunkBytes / sizeof(std::uint64_t)]);
  }
  chunk.head = 0;
  chunk.size = 0;
  return chunk;
}

void InotifyShare::recycle(Chunk&& chunk) noexcept {
  if (!chunk.words) return;
  if (!spare_.words) spare_ = std::move(chunk);
  chunk = Chunk{};
}

}  // namespace treewatch
