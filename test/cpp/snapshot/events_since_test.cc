#include "snapshot/events_since.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "event/event_json.h"

namespace treewatch {
namespace {

struct Row {
  const char* path;
  EntryType type;
  std::uint64_t inode;
  std::uint64_t size = 1;
  std::int64_t mtime = 10;
  std::int64_t ctime = 10;
  std::int64_t birth = 5;
};

EntryList list_of(const std::vector<Row>& rows) {
  EntryList list;
  for (const Row& r : rows) {
    list.add(r.path, {r.type, r.inode, r.size, r.mtime, r.ctime, r.birth});
  }
  return list;
}

constexpr EntryType F = EntryType::File;
constexpr EntryType D = EntryType::Dir;
constexpr EntryType L = EntryType::Symlink;

// The expected texts are written out as the JSON of the event model.
std::string ev(const char* type, std::vector<const char*> paths,
               const char* attrs = "{}") {
  std::string text = std::string("{\"type\":") + type + ",\"paths\":[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ",";
    text += std::string("\"/r/") + paths[i] + "\"";
  }
  return text + "],\"attrs\":" + attrs + "}";
}

constexpr const char* kCreateFile = R"({"create":{"kind":"file"}})";
constexpr const char* kCreateFolder = R"({"create":{"kind":"folder"}})";
constexpr const char* kCreateOther = R"({"create":{"kind":"other"}})";
constexpr const char* kRemoveFile = R"({"remove":{"kind":"file"}})";
constexpr const char* kRemoveFolder = R"({"remove":{"kind":"folder"}})";
constexpr const char* kContent =
    R"({"modify":{"kind":"data","mode":"content"}})";
constexpr const char* kMetadata =
    R"({"modify":{"kind":"metadata","mode":"any"}})";
constexpr const char* kRename = R"({"modify":{"kind":"rename","mode":"both"}})";

struct DiffCase {
  const char* name;
  std::vector<Row> before;
  std::vector<Row> now;
  std::vector<std::string> want;
};

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, Events) {
  const DiffCase& c = GetParam();
  std::vector<std::string> got;
  for (const Event& e : events_since("/r", list_of(c.before), list_of(c.now))) {
    got.push_back(encode_event_json(e).value());
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Diff,
    ::testing::Values(
        DiffCase{"nothing", {{"a", F, 1}}, {{"a", F, 1}}, {}},
        DiffCase{"created",
                 {},
                 {{"a", F, 1}, {"d", D, 2}},
                 {ev(kCreateFile, {"a"}), ev(kCreateFolder, {"d"})}},
        DiffCase{"removed",
                 {{"d", D, 2}, {"d/a", F, 1}},
                 {},
                 {ev(kRemoveFolder, {"d"}), ev(kRemoveFile, {"d/a"})}},
        DiffCase{"written",
                 {{"a", F, 1}},
                 {{"a", F, 1, 2, 11, 11}},
                 {ev(kContent, {"a"})}},
        DiffCase{"same size, later",
                 {{"a", F, 1}},
                 {{"a", F, 1, 1, 11, 11}},
                 {ev(kContent, {"a"})}},
        DiffCase{"mode changed",
                 {{"a", F, 1}},
                 {{"a", F, 1, 1, 10, 12}},
                 {ev(kMetadata, {"a"})}},
        DiffCase{"a directory's times alone",
                 {{"d", D, 1}},
                 {{"d", D, 1, 1, 20, 20}},
                 {}},
        DiffCase{"renamed, its change time set by the rename",
                 {{"a", F, 1}},
                 {{"b", F, 1, 1, 10, 15}},
                 {ev(kRename, {"a", "b"}, R"({"tracker":1})")}},
        DiffCase{
            "renamed and written",
            {{"a", F, 1}},
            {{"b", F, 1, 9, 20, 20}},
            {ev(kRename, {"a", "b"}, R"({"tracker":1})"), ev(kContent, {"b"})}},
        DiffCase{"a directory renamed, its entries with it",
                 {{"d", D, 1}, {"d/s", D, 2}, {"d/s/f", F, 3}},
                 {{"e", D, 1}, {"e/s", D, 2}, {"e/s/f", F, 3}},
                 {ev(kRename, {"d", "e"}, R"({"tracker":1})")}},
        DiffCase{"an entry renamed inside a directory renamed",
                 {{"d", D, 1}, {"d/f", F, 3}},
                 {{"e", D, 1}, {"e/g", F, 3}},
                 {ev(kRename, {"d", "e"}, R"({"tracker":1})"),
                  ev(kRename, {"d/f", "e/g"}, R"({"tracker":3})")}},
        DiffCase{"an entry left behind by a directory renamed",
                 {{"d", D, 1}, {"d/f", F, 3}},
                 {{"e", D, 1}, {"f", F, 3}},
                 {ev(kRename, {"d", "e"}, R"({"tracker":1})"),
                  ev(kRename, {"d/f", "f"}, R"({"tracker":3})")}},
        DiffCase{"a file replaced by a directory",
                 {{"a", F, 1}},
                 {{"a", D, 2}},
                 {ev(kRemoveFile, {"a"}), ev(kCreateFolder, {"a"})}},
        DiffCase{"a file replaced by a directory of its inode",
                 {{"a", F, 1}},
                 {{"a", D, 1}},
                 {ev(kRemoveFile, {"a"}), ev(kCreateFolder, {"a"})}},
        DiffCase{"replaced in place by a file from nowhere",
                 {{"a", F, 1}},
                 {{"a", F, 2}},
                 {ev(kContent, {"a"})}},
        DiffCase{"renamed over another",
                 {{"a", F, 1}, {"b", F, 2}},
                 {{"b", F, 1}},
                 {ev(kRename, {"a", "b"}, R"({"tracker":1})"),
                  ev(kRemoveFile, {"b"})}},
        DiffCase{"two swapped",
                 {{"a", F, 1}, {"b", F, 2}},
                 {{"a", F, 2}, {"b", F, 1}},
                 {ev(kRename, {"b", "a"}, R"({"tracker":2})"),
                  ev(kRename, {"a", "b"}, R"({"tracker":1})")}},
        DiffCase{"a freed inode given to a new file is no rename",
                 {{"a", F, 7, 1, 10, 10, 5}},
                 {{"b", F, 7, 1, 30, 30, 30}},
                 {ev(kRemoveFile, {"a"}), ev(kCreateFile, {"b"})}},
        DiffCase{"a freed inode at the same path is a change",
                 {{"a", F, 7, 1, 10, 10, 5}},
                 {{"a", F, 7, 1, 30, 30, 30}},
                 {ev(kContent, {"a"})}},
        DiffCase{"without birth times, the inode alone pairs",
                 {{"a", F, 7, 1, 10, 10, 0}},
                 {{"b", F, 7, 1, 10, 10, 0}},
                 {ev(kRename, {"a", "b"}, R"({"tracker":7})")}},
        DiffCase{"without inodes, nothing pairs",
                 {{"a", F, 0}},
                 {{"b", F, 0}},
                 {ev(kRemoveFile, {"a"}), ev(kCreateFile, {"b"})}},
        DiffCase{"a link",
                 {},
                 {{"l", L, 4}},
                 {ev(kCreateOther, {"l"}, R"({"info":"is: symlink"})")}}),
    [](const auto& p) {
      std::string name = p.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(Diff, PathsUnderTheTopDirectory) {
  auto events = events_since("/", list_of({}), list_of({{"a", F, 1}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].paths(), std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace treewatch
