#pragma once

// The process's one inotify instance, shared by every stream. The kernel
// limits instances per user (fs.inotify.max_user_instances), not per
// process, so an instance per stream runs out long before watches do.
//
// Each stream holds a share, whose calls stand for the system calls on an
// instance of the stream's own: it adds and removes its watches as if it
// were alone, and reads exactly the events of its own watches, in the
// kernel's order. The kernel gives the same watch descriptor for the same
// directory in one instance, so a directory watched by several streams has
// one kernel watch, with the union of the events they want; it is removed
// when the last of them lets go.
//
// No thread of its own reads the instance: every stream waits on the shared
// descriptor, and whichever finds it readable takes the queue out under the
// hub's lock, keeps its own events and hands the others to their streams,
// which it wakes. A stream busy with a long walk holds no lock meanwhile,
// so the next stream that waits reads for everyone.
//
// A share alone reads the kernel straight into blocks that it hands to its
// stream as they are, without a copy. A stream that applies events more
// slowly than they come moves the kernel's queue into its own now and then
// (fill), so that the kernel's fixed queue does not overflow while the
// share's, bounded far higher, holds the backlog.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/event_source.h"

namespace treewatch {

class InotifyShare final : public EventSource {
 public:
  // Any thread. Joins the process's instance, creating it when no stream
  // holds it. Null, with errno set, when it cannot be created.
  static std::unique_ptr<InotifyShare> open();

  InotifyShare(const InotifyShare&) = delete;
  InotifyShare& operator=(const InotifyShare&) = delete;
  InotifyShare(InotifyShare&&) = delete;
  InotifyShare& operator=(InotifyShare&&) = delete;
  // Any thread. Lets go of the share's watches; the last share closes the
  // instance before it returns. A share opened meanwhile that the limit
  // refuses an instance waits for that close and tries again, so that a
  // watch right after the last unwatch never fails for the limit.
  ~InotifyShare() override;

  // The stream's thread.

  // The shared descriptor: readable while the kernel holds events for any
  // stream. A stream waits on it, then calls read(). Never read it directly.
  int fd() const noexcept override { return fd_; }
  // As inotify_add_watch and inotify_rm_watch on an instance of one's own;
  // IN_MASK_ADD in mask widens this share's interest, as it would there.
  int add_watch(const char* path, std::uint32_t mask) noexcept override;
  int rm_watch(int wd) noexcept override;
  // As read() on a non-blocking instance of one's own: whole events, up to
  // size bytes, or -1 with errno EAGAIN when none is queued for this share
  // and the kernel holds none either.
  ssize_t read(void* buffer, std::size_t size) noexcept;

  // The share's next events in the kernel's order, without a copy where it
  // can, lent until the next call of next() or read(); size 0 when none is
  // queued for this share and the kernel holds none either.
  Events next() noexcept override;

  // While the stream applies events it has taken: moves what the kernel
  // holds into the shares' queues, unless another thread is reading it.
  void fill() noexcept override;

  // Any thread. Called, on whichever thread reads the kernel's queue, when
  // events come for this share while it is not reading; the stream then
  // comes back to read(). An empty function ends the calls: after
  // set_wake({}) returns, wake is never called again.
  void set_wake(std::function<void()> wake) override;

 private:
  friend class InotifyHub;
  InotifyShare(int fd, std::uint64_t generation) noexcept
      : fd_(fd), generation_(generation) {}

  // Whole events, as one read of the kernel gave them or as the hub
  // gathered them for this share.
  struct Chunk {
    std::unique_ptr<std::uint64_t[]> words;  // aligned for inotify_event
    std::size_t head = 0;                    // bytes already taken
    std::size_t size = 0;                    // bytes of whole events
    char* bytes() const noexcept {
      return reinterpret_cast<char*>(words.get());
    }
  };

  // Under the queue's lock. Appends one event, or the overflow that stands
  // for it when the queue is full; returns whether anything was queued.
  bool enqueue(const void* event, std::size_t bytes, bool overflow);
  // Appends a whole chunk read for this share alone, or the overflow that
  // stands for it.
  void enqueue_chunk(Chunk&& chunk);
  ssize_t take(void* buffer, std::size_t size);
  // An empty chunk, from the spare when there is one.
  Chunk fresh_chunk();
  void recycle(Chunk&& chunk) noexcept;

  const int fd_;
  // The hub's generation when the share was made: a share inherited by a
  // forked child belongs to no hub there.
  const std::uint64_t generation_;

  // Its own lock, taken under the hub's or alone, never the other way.
  std::mutex queue_mutex_;
  std::deque<Chunk> queue_;
  std::size_t queued_bytes_ = 0;
  Chunk spare_;                 // memory of a chunk taken, for the next
  bool full_ = false;           // an overflow stands for what comes next
  bool last_overflow_ = false;  // the last event queued is an overflow
  bool woken_ = false;          // woken, and not yet found empty since
  std::function<void()> wake_;

  // The stream's thread: the chunk whose events next() lent.
  Chunk lent_;
};

// Any thread; for tests. Who holds each kernel watch by the hub's table,
// which is empty while a single share holds every watch of the instance.
struct InotifyHolding {
  int wd;
  const InotifyShare* share;
  std::uint32_t mask;  // the events that share asked for
};
std::vector<InotifyHolding> inotify_hub_table();

}  // namespace treewatch
