#include "snapshot/snapshot_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace treewatch {
namespace {

struct Row {
  std::string path;
  EntryStat stat;
};

EntryList list_of(const std::vector<Row>& rows) {
  EntryList list;
  for (const Row& row : rows) list.add(row.path, row.stat);
  return list;
}

std::vector<Row> rows_of(const EntryList& list) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    rows.push_back({std::string(list.path(i)), list.stat(i)});
  }
  return rows;
}

bool operator==(const Row& a, const Row& b) {
  return a.path == b.path && a.stat == b.stat;
}

// Entries whose numbers go up and down, to the ends of their ranges, and
// paths that share nothing, a part, or all but their end.
const std::vector<Row> kRows = {
    {"a",
     {EntryType::Dir, 12, 4096, 1700000000123456789, 1700000000123456789,
      1700000000000000000}},
    {"a/b",
     {EntryType::File, 11, 0, 1600000000000000000, 1700000000000000000, 0}},
    {"a/bc", {EntryType::Symlink, UINT64_MAX, UINT64_MAX, INT64_MAX, 0, 0}},
    {"z", {EntryType::Other, 0, 1, -5, INT64_MIN, INT64_MAX}},
    {"z/\xff\x01 name", {EntryType::File, 1, 2, 3, 4, 5}},
};

TEST(SnapshotFile, RoundTrip) {
  for (const std::string root : {"/", "/home/u/project", ""}) {
    for (const auto& rows : {std::vector<Row>{}, kRows}) {
      auto decoded = decode_snapshot(encode_snapshot(root, list_of(rows)));
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded.value().root, root);
      EXPECT_EQ(rows_of(decoded.value().entries), rows);
    }
  }
}

TEST(SnapshotFile, EveryShorterFileIsRefusedAsTruncated) {
  const std::string bytes = encode_snapshot("/r", list_of(kRows));
  for (std::size_t size = 8; size < bytes.size(); ++size) {
    auto decoded = decode_snapshot(std::string_view(bytes).substr(0, size));
    ASSERT_FALSE(decoded.has_value()) << size;
    EXPECT_TRUE(decoded.error().starts_with("it is truncated"))
        << size << ": " << decoded.error();
  }
}

TEST(SnapshotFile, EveryChangedByteIsRefused) {
  const std::string bytes = encode_snapshot("/r", list_of(kRows));
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_FALSE(decode_snapshot(changed).has_value()) << at;
  }
}

struct Refusal {
  const char* name;
  std::string bytes;
  std::string want;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithItsReason) {
  auto decoded = decode_snapshot(GetParam().bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), GetParam().want);
}

std::string with_byte(std::size_t at, char value) {
  std::string bytes = encode_snapshot("/r", list_of(kRows));
  bytes[at] = value;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Refusal{"empty", "", "it is not a treewatch snapshot"},
        Refusal{"text", "{\"entries\":[]}\n", "it is not a treewatch snapshot"},
        Refusal{"magic_alone", std::string("TWSNAP\n\x1a", 8),
                "it is truncated"},
        Refusal{"version_2", with_byte(8, 2),
                "it is a snapshot of version 2, and this treewatch reads "
                "version 1 only"},
        Refusal{"version_0", with_byte(8, 0),
                "it is a snapshot of version 0, and this treewatch reads "
                "version 1 only"},
        Refusal{"longer", encode_snapshot("/r", list_of(kRows)) + "x",
                "it is damaged (1 bytes too many)"},
        Refusal{
            "last_byte_changed",
            with_byte(encode_snapshot("/r", list_of(kRows)).size() - 1, '\x00'),
            "it is damaged (its checksum does not match)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SnapshotFile, EntriesOfATypicalTreeTakeFewBytes) {
  // Files made one after another in directories of ten, as a checkout
  // makes them.
  EntryList list;
  std::int64_t t = 1700000000000000000;
  std::uint64_t inode = 5000000;
  for (int d = 0; d < 100; ++d) {
    const std::string dir = "src/module" + std::to_string(d);
    list.add(dir, {EntryType::Dir, inode++, 4096, t, t, t});
    for (int f = 0; f < 10; ++f) {
      t += 150000;
      list.add(dir + "/file" + std::to_string(f) + ".js",
               {EntryType::File, inode++, 1000u + f * 37u, t, t, t});
    }
  }
  const std::string bytes = encode_snapshot("/home/u/project", list);
  EXPECT_LT(bytes.size(), list.size() * 20);
}

}  // namespace
}  // namespace treewatch
