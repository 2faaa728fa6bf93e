#pragma once

// What the reader asks of an inotify instance: watches added and removed,
// blocks of whole events in the kernel's order, and something to wait on.
// The process's shared instance (InotifyShare) is the real one; tests put
// a scripted one in its place, so that they choose which events come in
// which read while the directories stay real.
//
// The calls are per watch and per block of events, never per event, so
// that going through this interface costs nothing measurable.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace treewatch {

class EventSource {
 public:
  // Whole events, lent until the next call of next() on the same source.
  struct Events {
    const char* data = nullptr;
    std::size_t size = 0;
  };

  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  EventSource(EventSource&&) = delete;
  EventSource& operator=(EventSource&&) = delete;
  virtual ~EventSource() = default;

  // All calls: the thread that reads the source, except set_wake.

  // Readable while events may be waiting; -1 when there is nothing to wait
  // on (a scripted source, read by its test).
  virtual int fd() const noexcept = 0;
  // As inotify_add_watch and inotify_rm_watch: a watch number, or -1 with
  // errno set. The same directory gives the same number while watched.
  virtual int add_watch(const char* path, std::uint32_t mask) noexcept = 0;
  virtual int rm_watch(int wd) noexcept = 0;
  // The next block of events; size 0 when none is waiting.
  virtual Events next() noexcept = 0;
  // While the reader applies a long block: a chance to take in what the
  // kernel holds, before its short queue overflows.
  virtual void fill() noexcept = 0;
  // Any thread. Called when events came that fd() will not show; an empty
  // function ends the calls.
  virtual void set_wake(std::function<void()> wake) = 0;
};

}  // namespace treewatch
