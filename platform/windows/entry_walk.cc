// Snapshots of a tree on Windows: each directory is read through its handle
// in blocks of FILE_ID_BOTH_DIR_INFO records, which carry what a snapshot
// keeps of every entry (file id, size, times, attributes), so no entry is
// opened on its own.
#include "platform/entry_walk.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/dir_info.h"
#include "platform/windows/win_handle.h"
#include "platform/windows/win_text.h"

namespace treewatch {
namespace {

// The system's times count 100 ns from 1601; a snapshot's, ns from 1970.
constexpr std::int64_t kEpochTicks = 116444736000000000;

std::int64_t unix_ns(const LARGE_INTEGER& ticks) {
  return ticks.QuadPart == 0 ? 0 : (ticks.QuadPart - kEpochTicks) * 100;
}

// As the watcher types them: only symbolic links and junctions are links;
// any other reparse point is what its attributes say.
EntryType type_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK ||
       reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return EntryType::Symlink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::Dir
                                                      : EntryType::File;
}

std::string describe(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

struct Pending {
  std::wstring path;  // long form
  std::string rel;    // '/' between components; empty for the root
};

}  // namespace

void parse_dir_info(const void* buffer, std::size_t bytes,
                    std::vector<DirInfoRecord>& out) {
  out.clear();
  const auto* base = static_cast<const unsigned char*>(buffer);
  constexpr std::size_t kNameAt = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  std::size_t at = 0;
  // Every offset is checked against the bytes the system wrote.
  while (at + kNameAt <= bytes) {
    FILE_ID_BOTH_DIR_INFO info;
    std::memcpy(&info, base + at, kNameAt);
    if (at + kNameAt + info.FileNameLength > bytes) break;
    DirInfoRecord record;
    record.name.resize(info.FileNameLength / sizeof(wchar_t));
    std::memcpy(record.name.data(), base + at + kNameAt,
                record.name.size() * sizeof(wchar_t));
    // For a reparse point the EA size field holds the reparse tag.
    record.stat.type = type_of(info.FileAttributes, info.EaSize);
    record.stat.inode = static_cast<std::uint64_t>(info.FileId.QuadPart);
    record.stat.size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
    record.stat.mtime_ns = unix_ns(info.LastWriteTime);
    record.stat.ctime_ns = unix_ns(info.ChangeTime);
    // No birth time: NTFS hands a freed record out again only with a new
    // sequence number in the file id, so the id alone tells a new file
    // from an old one, and a creation time is carried over ("tunnelled")
    // to a file made under a name just freed, so it would tell wrongly.
    record.stat.birth_ns = 0;
    out.push_back(std::move(record));
    if (info.NextEntryOffset == 0) break;
    at += info.NextEntryOffset;
  }
}

std::string walk_entries(const std::string& root, const IgnoreMatcher* matcher,
                         EntryList& out) {
  std::wstring wide;
  if (!to_wide(root, wide)) {
    return "cannot read the directory " + root + ": the path is not UTF-8";
  }
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Names are joined to it with one separator; the \\?\ form keeps a
  // doubled one as it is.
  while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
  std::vector<Pending> stack{{long_form(wide), {}}};
  // DWORD-aligned, as the records are.
  std::vector<DWORD> buffer(64 * 1024 / sizeof(DWORD));
  std::vector<DirInfoRecord> records;
  bool at_root = true;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    UniqueWinHandle handle = own_file(CreateFileW(
        dir.path.c_str(), FILE_LIST_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
      // Below the root, a directory gone or unreadable is left out.
      if (at_root) {
        return "cannot read the directory " + root + ": " +
               describe(GetLastError());
      }
      continue;
    }
    at_root = false;
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    // Each call gives the next block; the last one fails with
    // ERROR_NO_MORE_FILES.
    while (GetFileInformationByHandleEx(handle.get(), FileIdBothDirectoryInfo,
                                        buffer.data(), size)) {
      parse_dir_info(buffer.data(), size, records);
      for (const DirInfoRecord& record : records) {
        if (record.name == L"." || record.name == L"..") continue;
        std::string rel = dir.rel;
        if (!rel.empty()) rel.push_back('/');
        rel += to_utf8(record.name);
        const bool is_dir = record.stat.type == EntryType::Dir;
        if (matcher != nullptr && !matcher->empty() &&
            matcher->ignored(rel, is_dir)) {
          continue;
        }
        out.add(rel, record.stat);
        if (is_dir) {
          std::wstring path = dir.path;
          if (path.back() != L'\\') path.push_back(L'\\');
          path += record.name;
          stack.push_back(Pending{std::move(path), std::move(rel)});
        }
      }
    }
  }
  return {};
}

}  // namespace treewatch
