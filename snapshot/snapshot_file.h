#pragma once

// The snapshot file: a tree's entries as a walk found them, in a compact,
// versioned form. Paths are stored front-coded against the entry before,
// numbers as variable-length integers, inodes and modification times as
// differences from the entry before, change and birth times as differences
// from the modification time. The header holds the whole file's length and the
// trailer a checksum, so that a truncated or damaged file is told from a
// good one.
#include <cstdint>
#include <string>
#include <string_view>

#include "event/result.h"
#include "platform/entry_walk.h"

namespace treewatch {

inline constexpr std::uint8_t kSnapshotVersion = 1;

struct Snapshot {
  std::string root;
  EntryList entries;
};

std::string encode_snapshot(std::string_view root, const EntryList& entries);

// The snapshot in bytes, or why they are not one: another kind of file,
// another version, a truncated or damaged file. The reason names no file;
// the caller does.
Result<Snapshot, std::string> decode_snapshot(std::string_view bytes);

// Writes bytes to path through a temporary file beside it, renamed over
// path once complete, so that a reader sees the old file or the new one,
// never a part. Returns an empty text, or why it failed.
std::string write_file_atomically(const std::string& path,
                                  std::string_view bytes);

// The whole file, or why it cannot be read.
Result<std::string, std::string> read_whole_file(const std::string& path);

}  // namespace treewatch
