#pragma once

// One directory handle and the overlapped ReadDirectoryChangesW call that
// is kept pending on it, its completions delivered through the run loop.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/run_loop.h"
#include "platform/windows/win_handle.h"

namespace treewatch {

// What an extended record (ReadDirectoryChangesExW) says of its entry.
// Times are the system's 100 ns counts.
struct EntryState {
  std::int64_t write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t size = 0;
  DWORD attributes = 0;
  // The reparse tag when attributes has FILE_ATTRIBUTE_REPARSE_POINT.
  DWORD reparse_tag = 0;
  std::uint64_t file_id = 0;
};

// One change record of a completed read, its name relative to the watched
// directory. attributes is the entry's FILE_ATTRIBUTE_* word when the system
// gave it (extended records), else 0; state is set for extended records
// only.
struct ChangeRecord {
  DWORD action;
  std::wstring_view name;
  DWORD attributes;
  EntryState state{};
};

// The most a read may ask of a directory on a network share: the protocol
// refuses larger reads.
inline constexpr std::size_t kRemoteBufferBytes = 64 * 1024;

class DirWatch final : public IoSource {
 public:
  // Loop thread. error is 0, or the Win32 error that ended the read; the
  // records are those of the read and stay valid during the call only. The
  // read is already pending again when the call comes, unless it failed.
  using Handler = std::function<void(DWORD error, std::size_t bytes,
                                     const std::vector<ChangeRecord>& records)>;

  explicit DirWatch(Handler handler) : handler_(std::move(handler)) {}
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  DirWatch(DirWatch&&) = delete;
  DirWatch& operator=(DirWatch&&) = delete;
  ~DirWatch() override { close(); }

  // All members: the thread of the run loop (or the thread that starts the
  // stream, before that loop runs).

  // Opens the directory at path (long form) so that others can still
  // change, rename and delete it, and starts the first read into a buffer
  // of buffer_bytes, or of kRemoteBufferBytes on a network share. Returns 0
  // or the Win32 error.
  DWORD open(CFRunLoopRef loop, const std::wstring& path, bool subtree,
             DWORD filter, std::size_t buffer_bytes) noexcept;
  // Cancels the read and closes the handle; the read's memory goes to the
  // run loop until the system is done with it. A watch can be opened again
  // afterwards.
  void close() noexcept;
  bool is_open() const noexcept { return static_cast<bool>(dir_); }
  // Whether the reads give extended records, which carry each entry's
  // attributes.
  bool extended() const noexcept { return extended_; }
  // The size of the read buffer in use, for tests.
  std::size_t buffer_bytes() const noexcept {
    return read_ ? read_->buffer.size() * sizeof(DWORD) : 0;
  }

  void completed(DWORD error, DWORD bytes) noexcept override;

 private:
  DWORD start_read() noexcept;
  DWORD start_read_once() noexcept;

  Handler handler_;
  CFRunLoopRef loop_ = nullptr;
  UniqueWinHandle dir_;
  IoKey key_ = 0;
  bool subtree_ = false;
  DWORD filter_ = 0;
  bool extended_ = false;
  bool pending_ = false;
  // What the system writes while a read is pending, in a block of its own
  // that can outlive the watch.
  struct Read {
    OVERLAPPED overlapped{};
    // DWORD-aligned, as the records must be.
    std::vector<DWORD> buffer;
  };
  std::shared_ptr<Read> read_;
  std::vector<DWORD> scratch_;
  std::vector<ChangeRecord> records_;
};

// Whether the directory at path (long form) is on a network share.
bool is_remote_path(const std::wstring& path) noexcept;

// A file id as a tracker: never 0, and below 2^53, which JavaScript holds
// exactly. Ids below 2^53 are themselves.
std::uint64_t tracker_of_file_id(std::uint64_t id) noexcept;

// For each record, the number that links the two halves of a rename: the
// tracker of the file id of an old name and of the new name right after
// it, when both are extended records of the same entry; 0 for every other
// record, and for all of them when the records are basic.
std::vector<std::uint64_t> rename_trackers(
    const std::vector<ChangeRecord>& records);

// Splits a completed read's buffer into records; exposed for tests.
void parse_changes(const void* buffer, std::size_t bytes, bool extended,
                   std::vector<ChangeRecord>& out);

}  // namespace treewatch
