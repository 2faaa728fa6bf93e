#include "platform/windows/dir_watch.h"

#include <algorithm>
#include <cstring>

namespace treewatch {
namespace {

// Field offsets of the two record layouts the system writes: the basic one
// (FILE_NOTIFY_INFORMATION) and the extended one of ReadDirectoryChangesExW
// (FILE_NOTIFY_EXTENDED_INFORMATION), which adds times, sizes, attributes
// and file ids between the action and the name.
struct RecordLayout {
  std::size_t attributes;  // 0: the layout has none, nor the fields below
  std::size_t name_length;
  std::size_t name;
};
constexpr RecordLayout kBasicLayout{0, 8, 12};
constexpr RecordLayout kExtendedLayout{56, 80, 84};
// The extended layout's other fields.
constexpr std::size_t kWriteTimeAt = 16;
constexpr std::size_t kChangeTimeAt = 24;
constexpr std::size_t kSizeAt = 48;
constexpr std::size_t kReparseTagAt = 60;
constexpr std::size_t kFileIdAt = 64;

// ReadDirectoryChangesExW's information class that asks for extended
// records (READ_DIRECTORY_NOTIFY_INFORMATION_CLASS).
constexpr int kExtendedInformation = 2;

using ReadChangesEx = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, BOOL, DWORD, LPDWORD,
                                    LPOVERLAPPED,
                                    LPOVERLAPPED_COMPLETION_ROUTINE, int);

// The call exists from Windows 10 1709 on; earlier systems (and Wine)
// may lack it or refuse the class, and then the basic call serves.
ReadChangesEx read_changes_ex() noexcept {
  static const ReadChangesEx fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel == nullptr
                       ? nullptr
                       : GetProcAddress(kernel, "ReadDirectoryChangesExW");
    // The documented signature of the symbol; nothing else is called
    // through it.
    return reinterpret_cast<ReadChangesEx>(  // NOLINT
        reinterpret_cast<void*>(proc));
  }();
  return fn;
}

bool refuses_extended(DWORD error) noexcept {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED ||
         error == ERROR_INVALID_LEVEL;
}

DWORD read_dword(const unsigned char* at) noexcept {
  DWORD value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::int64_t read_int64(const unsigned char* at) noexcept {
  std::int64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

bool is_remote_path(const std::wstring& path) noexcept {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  const std::wstring_view view(path);
  if (view.starts_with(kUnc)) return true;
  if (!view.starts_with(kLocal) && view.starts_with(L"\\\\")) return true;
  // A drive letter mapped to a share.
  const std::wstring_view rest =
      view.starts_with(kLocal) ? view.substr(kLocal.size()) : view;
  if (rest.size() < 2 || rest[1] != L':') return false;
  const wchar_t drive[] = {rest[0], L':', L'\\', L'\0'};
  return GetDriveTypeW(drive) == DRIVE_REMOTE;
}

std::uint64_t tracker_of_file_id(std::uint64_t id) noexcept {
  // A JavaScript number holds 53 bits exactly. An NTFS id keeps a sequence
  // number in its top 16 bits, so the bits above 53 are folded into the
  // low ones rather than cut off: ids of neighbouring entries that differ
  // only there still give different numbers.
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 53) - 1;
  const std::uint64_t folded = (id ^ (id >> 53)) & kMask;
  return folded == 0 ? 1 : folded;
}

std::vector<std::uint64_t> rename_trackers(
    const std::vector<ChangeRecord>& records) {
  std::vector<std::uint64_t> trackers(records.size(), 0);
  // The system writes the two halves of a rename one after the other; an
  // entry moved in from outside the tree comes as an addition instead.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    const ChangeRecord& from = records[i];
    const ChangeRecord& to = records[i + 1];
    if (from.action == FILE_ACTION_RENAMED_OLD_NAME &&
        to.action == FILE_ACTION_RENAMED_NEW_NAME && from.state.file_id != 0 &&
        from.state.file_id == to.state.file_id) {
      trackers[i] = tracker_of_file_id(from.state.file_id);
      trackers[i + 1] = trackers[i];
      ++i;
    }
  }
  return trackers;
}

void parse_changes(const void* buffer, std::size_t bytes, bool extended,
                   std::vector<ChangeRecord>& out) {
  out.clear();
  const RecordLayout& layout = extended ? kExtendedLayout : kBasicLayout;
  const auto* base = static_cast<const unsigned char*>(buffer);
  std::size_t at = 0;
  // Every offset is checked against the bytes the system said it wrote, so
  // a short or damaged buffer ends the walk instead of reading past it.
  while (at + layout.name <= bytes) {
    const unsigned char* record = base + at;
    const DWORD next = read_dword(record);
    const DWORD action = read_dword(record + 4);
    const DWORD name_bytes = read_dword(record + layout.name_length);
    if (at + layout.name + name_bytes > bytes) break;
    EntryState state;
    if (layout.attributes != 0) {
      state.write_time = read_int64(record + kWriteTimeAt);
      state.change_time = read_int64(record + kChangeTimeAt);
      state.size = read_int64(record + kSizeAt);
      state.attributes = read_dword(record + layout.attributes);
      if ((state.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        state.reparse_tag = read_dword(record + kReparseTagAt);
      }
      state.file_id =
          static_cast<std::uint64_t>(read_int64(record + kFileIdAt));
    }
    // The buffer is DWORD-aligned and so is every record, so the name is
    // suitably aligned for its UTF-16 units.
    const auto* name =
        reinterpret_cast<const wchar_t*>(record + layout.name);  // NOLINT
    out.push_back(ChangeRecord{
        action, std::wstring_view(name, name_bytes / sizeof(wchar_t)),
        state.attributes, state});
    if (next == 0) break;
    at += next;
  }
}

DWORD DirWatch::open(CFRunLoopRef loop, const std::wstring& path, bool subtree,
                     DWORD filter, std::size_t buffer_bytes) noexcept {
  close();
  // Others may still write, rename and delete inside the tree, and delete
  // the directory itself: the watch must not get in their way.
  UniqueWinHandle dir = own_file(
      CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir) return GetLastError();
  if (is_remote_path(path)) {
    buffer_bytes = std::min(buffer_bytes, kRemoteBufferBytes);
  }
  try {
    if (!read_) read_ = std::make_shared<Read>();
    read_->buffer.resize(buffer_bytes / sizeof(DWORD));
    records_.reserve(64);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const IoKey key = run_loop_add_handle(loop, dir.get(), this);
  if (key == 0) return GetLastError();
  loop_ = loop;
  key_ = key;
  dir_ = std::move(dir);
  subtree_ = subtree;
  filter_ = filter;
  extended_ = read_changes_ex() != nullptr;
  const DWORD error = start_read();
  if (error != 0) close();
  return error;
}

DWORD DirWatch::start_read() noexcept {
  const DWORD error = start_read_once();
  // A share that the path check did not recognise (a link or a mount point
  // on the way) refuses a larger buffer this way: the read is asked again
  // with the most a share takes.
  if (error == ERROR_INVALID_PARAMETER &&
      read_->buffer.size() * sizeof(DWORD) > kRemoteBufferBytes) {
    try {
      read_->buffer.resize(kRemoteBufferBytes / sizeof(DWORD));
      read_->buffer.shrink_to_fit();
    } catch (...) {
      return error;
    }
    return start_read_once();
  }
  return error;
}

DWORD DirWatch::start_read_once() noexcept {
  OVERLAPPED& overlapped = read_->overlapped;
  std::vector<DWORD>& buffer = read_->buffer;
  overlapped = OVERLAPPED{};
  const auto size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  if (extended_) {
    if (read_changes_ex()(dir_.get(), buffer.data(), size, subtree_ ? 1 : 0,
                          filter_, nullptr, &overlapped, nullptr,
                          kExtendedInformation)) {
      pending_ = true;
      return 0;
    }
    const DWORD error = GetLastError();
    if (!refuses_extended(error)) return error;
    extended_ = false;
  }
  if (ReadDirectoryChangesW(dir_.get(), buffer.data(), size, subtree_ ? 1 : 0,
                            filter_, nullptr, &overlapped, nullptr)) {
    pending_ = true;
    return 0;
  }
  return GetLastError();
}

void DirWatch::completed(DWORD error, DWORD bytes) noexcept {
  pending_ = false;
  if (error == ERROR_OPERATION_ABORTED || !dir_) return;
  try {
    // The records are copied out and the read is issued again before they
    // are handled: the system keeps changes for a handle only while a read
    // is pending on it.
    const bool extended = extended_;
    if (error == 0 && bytes > 0) {
      const std::vector<DWORD>& buffer = read_->buffer;
      const std::size_t words = std::min<std::size_t>(
          buffer.size(), (bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
      scratch_.assign(buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(words));
    }
    const DWORD reissue = start_read();
    if (error == 0 && bytes > 0) {
      parse_changes(scratch_.data(), bytes, extended, records_);
    } else {
      records_.clear();
    }
    if (error == 0 && reissue != 0) error = reissue;
    handler_(error, bytes, records_);
  } catch (...) {
    // Out of memory somewhere on the way: what this read held is lost, so
    // the handler is told as for an overflow, if it can be told at all.
    try {
      records_.clear();
      handler_(ERROR_NOTIFY_ENUM_DIR, 0, records_);
    } catch (...) {
    }
  }
}

void DirWatch::close() noexcept {
  if (!dir_) return;
  std::shared_ptr<void> keep;
  if (pending_) {
    CancelIoEx(dir_.get(), &read_->overlapped);
    keep = std::move(read_);
    pending_ = false;
  }
  run_loop_remove_handle(loop_, key_, std::move(keep));
  key_ = 0;
  dir_.reset();
}

}  // namespace treewatch
