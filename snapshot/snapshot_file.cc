#include "snapshot/snapshot_file.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace treewatch {
namespace {

// Eight bytes, with a line end and a ^Z, so that a file mangled as text is
// not taken for a snapshot.
constexpr std::string_view kMagic("TWSNAP\n\x1a", 8);
// The magic, the version, the file's length.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + 8;
constexpr std::size_t kChecksumSize = 8;

std::uint64_t checksum(std::string_view bytes) {
  // FNV-1a, 64 bits.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void put_fixed(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

std::uint64_t get_fixed(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^
         static_cast<std::uint64_t>(value >> 63);
}

// Differences and sums of times wrap around, as the unsigned ones do: a
// time far from its neighbour still comes back as it went in.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) -
                                   static_cast<std::uint64_t>(b));
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                   static_cast<std::uint64_t>(b));
}

std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^
         -static_cast<std::int64_t>(value & 1);
}

// Reads the body, any overrun a failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == bytes_.size()) return false;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool text(std::size_t size, std::string_view& out) {
    if (bytes_.size() - at_ < size) return false;
    out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::string damaged(std::string_view what) {
  return "it is damaged (" + std::string(what) + ")";
}

}  // namespace

std::string encode_snapshot(std::string_view root, const EntryList& entries) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(kSnapshotVersion));
  put_fixed(out, 0);  // the length, once known
  put_varint(out, root.size());
  out.append(root);
  put_varint(out, entries.size());
  std::string_view previous;
  const EntryStat zero{};
  const EntryStat* before = &zero;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = entries.path(i);
    const EntryStat& stat = entries.stat(i);
    std::size_t shared = 0;
    const std::size_t most = std::min(path.size(), previous.size());
    while (shared < most && path[shared] == previous[shared]) ++shared;
    put_varint(out, shared);
    put_varint(out, path.size() - shared);
    out.append(path.substr(shared));
    out.push_back(static_cast<char>(stat.type));
    put_varint(out,
               zigzag(static_cast<std::int64_t>(stat.inode - before->inode)));
    put_varint(out, stat.size);
    put_varint(out, zigzag(minus(stat.mtime_ns, before->mtime_ns)));
    put_varint(out, zigzag(minus(stat.ctime_ns, stat.mtime_ns)));
    put_varint(out, zigzag(minus(stat.birth_ns, stat.mtime_ns)));
    previous = path;
    before = &stat;
  }
  const std::uint64_t length = out.size() + kChecksumSize;
  std::string fixed;
  put_fixed(fixed, length);
  out.replace(kMagic.size() + 1, 8, fixed);
  put_fixed(out, checksum(out));
  return out;
}

Result<Snapshot, std::string> decode_snapshot(std::string_view bytes) {
  if (bytes.size() < kMagic.size() ||
      bytes.substr(0, kMagic.size()) != kMagic) {
    return unexpected(std::string("it is not a treewatch snapshot"));
  }
  if (bytes.size() < kMagic.size() + 1) {
    return unexpected(std::string("it is truncated"));
  }
  if (const auto version = static_cast<unsigned char>(bytes[kMagic.size()]);
      version != kSnapshotVersion) {
    return unexpected("it is a snapshot of version " + std::to_string(version) +
                      ", and this treewatch reads version " +
                      std::to_string(kSnapshotVersion) + " only");
  }
  if (bytes.size() < kHeaderSize + kChecksumSize) {
    return unexpected(std::string("it is truncated"));
  }
  const std::uint64_t length = get_fixed(bytes.substr(kMagic.size() + 1, 8));
  if (bytes.size() < length) {
    return unexpected("it is truncated: " + std::to_string(bytes.size()) +
                      " of " + std::to_string(length) + " bytes");
  }
  if (bytes.size() > length) {
    return unexpected(
        damaged(std::to_string(bytes.size() - length) + " bytes too many"));
  }
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  if (checksum(body) != get_fixed(bytes.substr(body.size()))) {
    return unexpected(damaged("its checksum does not match"));
  }
  Reader in(body.substr(kHeaderSize));
  Snapshot snapshot;
  std::uint64_t root_size = 0;
  std::string_view root;
  std::uint64_t count = 0;
  if (!in.varint(root_size) || !in.text(root_size, root) || !in.varint(count)) {
    return unexpected(damaged("its header does not parse"));
  }
  snapshot.root = std::string(root);
  // Every entry takes at least seven bytes, which bounds a count that could
  // otherwise reserve without limit.
  if (count > body.size() / 7) {
    return unexpected(damaged("its entry count is too large"));
  }
  snapshot.entries.reserve(count, body.size() * 2);
  std::string path;
  EntryStat before{};
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t shared = 0;
    std::uint64_t added = 0;
    std::string_view tail;
    std::string_view type;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint64_t ctime = 0;
    std::uint64_t birth = 0;
    if (!in.varint(shared) || shared > path.size() || !in.varint(added) ||
        !in.text(added, tail) || !in.text(1, type) || !in.varint(inode) ||
        !in.varint(size) || !in.varint(mtime) || !in.varint(ctime) ||
        !in.varint(birth)) {
      return unexpected(
          damaged("entry " + std::to_string(i) + " does not parse"));
    }
    if (static_cast<unsigned char>(type[0]) >
        static_cast<unsigned char>(EntryType::Other)) {
      return unexpected(
          damaged("entry " + std::to_string(i) + " has an unknown type"));
    }
    path.resize(shared);
    path.append(tail);
    EntryStat stat;
    stat.type = static_cast<EntryType>(type[0]);
    stat.inode = before.inode + static_cast<std::uint64_t>(unzigzag(inode));
    stat.size = size;
    stat.mtime_ns = plus(before.mtime_ns, unzigzag(mtime));
    stat.ctime_ns = plus(stat.mtime_ns, unzigzag(ctime));
    stat.birth_ns = plus(stat.mtime_ns, unzigzag(birth));
    snapshot.entries.add(path, stat);
    before = stat;
  }
  if (!in.done()) return unexpected(damaged("bytes follow its last entry"));
  return snapshot;
}

namespace {

// File names are UTF-8; on Windows the narrow calls would read them in the
// system's code page.
std::filesystem::path native_path(const std::string& path) {
#if defined(_WIN32)
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
#else
  return std::filesystem::path(path);
#endif
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(native_path(path), ignored);
}

// 0, or the errno-style reason the temporary file could not take the
// place of the snapshot. Windows' rename does not replace a file that is
// there; MoveFileExW does, in one step.
std::string replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  if (MoveFileExW(native_path(from).c_str(), native_path(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING) == 0) {
    return std::system_category().message(static_cast<int>(GetLastError()));
  }
  return {};
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  return {};
#endif
}

}  // namespace

std::string write_file_atomically(const std::string& path,
                                  std::string_view bytes) {
  std::random_device random;
  const std::string temporary =
      path + ".tmp-" + std::to_string(random()) + std::to_string(random());
  {
    std::ofstream file(native_path(temporary),
                       std::ios::binary | std::ios::trunc);
    if (!file) {
      return "cannot create " + temporary + ": " + std::strerror(errno);
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    if (!file) {
      const std::string why = std::strerror(errno);
      file.close();
      remove_quietly(temporary);
      return "cannot write " + temporary + ": " + why;
    }
  }
  if (const std::string why = replace_file(temporary, path); !why.empty()) {
    remove_quietly(temporary);
    return "cannot rename " + temporary + " to " + path + ": " + why;
  }
  return {};
}

Result<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream file(native_path(path), std::ios::binary);
  if (!file)
    return unexpected("cannot open it: " + std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(file)),
                    std::istreambuf_iterator<char>());
  if (file.bad())
    return unexpected("cannot read it: " + std::string(std::strerror(errno)));
  return bytes;
}

}  // namespace treewatch
