#pragma once

// What the rest of a buffer of events says about an entry, read before the
// buffer is applied. A look at the file system while an event is applied
// sees the present, which later events of the same buffer may already
// have changed: a directory made and then moved on, a file made, written
// to and removed. The lookahead lets the event being applied know that.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/linux/entry_key.h"

namespace treewatch {

// Calls fn(event, name) for each whole event of a buffer read from inotify,
// in order; name is empty for an event of the watched object itself.
template <class Fn>
void for_each_event(const char* bytes, std::size_t size, Fn&& fn) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event{};
    std::memcpy(&event, bytes + at, sizeof event);
    const char* name = bytes + at + sizeof event;
    fn(event, std::string_view(name, strnlen(name, event.len)));
    at += sizeof event + event.len;
  }
}

class BufferLookahead {
 public:
  // The thread that reads the stream's inotify queue, for every member.

  // Reads the buffer ahead; the first event becomes the current one.
  void read_ahead(const char* bytes, std::size_t size);
  // The event about to be applied: it no longer lies ahead.
  void applying(const inotify_event& event, std::string_view name);
  // The event applied; the next one becomes current.
  void applied() noexcept { ++index_; }
  // The buffer is done with.
  void clear();

  // Whether an event still to be applied takes the entry's name away.
  bool leaves_later(const EntryKey& key) const {
    return leaving_.count(key) != 0;
  }
  // Whether the current event brings a file or a link to a name whose next
  // event is a write.
  bool written_next() const { return written_.count(index_) != 0; }
  // Where the directory moved by cookie goes in this buffer, if it does.
  const EntryKey* dir_move_to(std::uint32_t cookie) const;
  // The watch that told of its own move right after the pair of the move
  // by cookie, or -1.
  int self_moved(std::uint32_t cookie) const;

  // A directory the model does not know came to the name; its walk waits
  // for a later event of the buffer.
  void unknown_dir(const EntryKey& key) { unknown_dirs_.insert(key); }
  bool is_unknown_dir(const EntryKey& key) const {
    return unknown_dirs_.count(key) != 0;
  }
  void unknown_dir_left(const EntryKey& key) { unknown_dirs_.erase(key); }
  // A known directory, from where it came, was moved to the name while an
  // unknown one stood there.
  void landed_over_unknown(const EntryKey& key, EntryKey from) {
    landed_over_unknown_[key] = std::move(from);
  }
  std::optional<EntryKey> take_landed_over(const EntryKey& key);

 private:
  // One named event of the buffer, the index-th.
  void look_at(const inotify_event& event, std::string_view name,
               std::size_t index, bool dir_lands);

  // The entries that events still to come take away, with the number of
  // those events.
  std::unordered_map<EntryKey, int, EntryKeyHash> leaving_;
  // The events, by their place in the buffer, that bring a file or a link
  // to a name whose next event is a write; and, while the buffer is read
  // ahead, the last such arrival of each name.
  std::unordered_set<std::size_t> written_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> arrived_;
  std::unordered_map<std::uint32_t, EntryKey> dir_moves_to_;
  std::unordered_map<std::uint32_t, int> self_moved_;
  EntrySet unknown_dirs_;
  std::unordered_map<EntryKey, EntryKey, EntryKeyHash> landed_over_unknown_;
  std::size_t index_ = 0;  // the place of the event being applied
};

}  // namespace treewatch
