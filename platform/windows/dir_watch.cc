#include "platform/windows/dir_watch.h"

#include <algorithm>
#include <cstring>

namespace treewatch {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// Field offsets of the two record layouts the system writes: the basic one
// (FILE_NOTIFY_INFORMATION) and the extended one of ReadDirectoryChangesExW
// (FILE_NOTIFY_EXTENDED_INFORMATION), which adds times, sizes, attributes
// and file ids between the action and the name.
struct RecordLayout {
  std::size_t attributes;  // 0: the layout has none
  std::size_t name_length;
  std::size_t name;
};
constexpr RecordLayout kBasicLayout{0, 8, 12};
constexpr RecordLayout kExtendedLayout{56, 80, 84};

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

}  // namespace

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
    const DWORD attributes =
        layout.attributes == 0 ? 0 : read_dword(record + layout.attributes);
    // The buffer is DWORD-aligned and so is every record, so the name is
    // suitably aligned for its UTF-16 units.
    const auto* name =
        reinterpret_cast<const wchar_t*>(record + layout.name);  // NOLINT
    out.push_back(ChangeRecord{
        action, std::wstring_view(name, name_bytes / sizeof(wchar_t)),
        attributes});
    if (next == 0) break;
    at += next;
  }
}

DWORD DirWatch::open(CFRunLoopRef loop, const std::wstring& path, bool subtree,
                     DWORD filter) noexcept {
  close();
  // Others may still write, rename and delete inside the tree, and delete
  // the directory itself: the watch must not get in their way.
  UniqueWinHandle dir = own_file(
      CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir) return GetLastError();
  try {
    if (!read_) {
      read_ = std::make_shared<Read>();
      read_->buffer.resize(kBufferBytes / sizeof(DWORD));
    }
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
