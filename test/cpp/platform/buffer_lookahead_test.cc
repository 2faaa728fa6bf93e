// The lookahead over one buffer of inotify events, built as the kernel
// lays them out: what the events still to come say of the entry of the
// event being applied.
#include "platform/linux/buffer_lookahead.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace treewatch {
namespace {

struct Ev {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  const char* name;
};

// The kernel's layout: each header followed by its name, padded with
// zeros; a name-less event has len 0.
std::string buffer_of(const std::vector<Ev>& events) {
  std::string bytes;
  for (const Ev& e : events) {
    const std::size_t name_len = std::strlen(e.name);
    const std::size_t len = name_len == 0 ? 0 : (name_len + 1 + 15) / 16 * 16;
    inotify_event header{};
    header.wd = e.wd;
    header.mask = e.mask;
    header.cookie = e.cookie;
    header.len = static_cast<std::uint32_t>(len);
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    std::string name(len, '\0');
    name.replace(0, name_len, e.name);
    bytes.append(name);
  }
  return bytes;
}

struct LookCase {
  const char* name;
  std::vector<Ev> events;
  // Before each event is applied: whether it brings a file that is written
  // to next, and whether a later event takes away the name of event 0.
  std::vector<bool> written;
  std::vector<bool> first_leaves_later;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class Lookahead : public ::testing::TestWithParam<LookCase> {};

TEST_P(Lookahead, EventByEvent) {
  const LookCase& c = GetParam();
  const std::string bytes = buffer_of(c.events);
  BufferLookahead ahead;
  ahead.read_ahead(bytes.data(), bytes.size());
  const EntryKey first{c.events[0].wd, c.events[0].name};
  std::vector<bool> written;
  std::vector<bool> leaves;
  for_each_event(bytes.data(), bytes.size(),
                 [&](const inotify_event& event, std::string_view name) {
                   ahead.applying(event, name);
                   written.push_back(ahead.written_next());
                   leaves.push_back(ahead.leaves_later(first));
                   ahead.applied();
                 });
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(leaves, c.first_leaves_later);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, Lookahead,
    ::testing::Values(
        LookCase{"file_made_written_removed",
                 {{1, IN_CREATE, 0, "f"},
                  {1, IN_MODIFY, 0, "f"},
                  {1, IN_DELETE, 0, "f"}},
                 {true, false, false},
                 {true, true, false}},
        // Only the name's very next event counts: a change of mode first
        // says nothing of what it is.
        LookCase{"file_made_then_mode_then_write",
                 {{1, IN_CREATE, 0, "f"},
                  {1, IN_ATTRIB, 0, "f"},
                  {1, IN_MODIFY, 0, "f"}},
                 {false, false, false},
                 {false, false, false}},
        LookCase{"other_names_between",
                 {{1, IN_MOVED_TO, 7, "g"},
                  {1, IN_CREATE, 0, "h"},
                  {2, IN_MODIFY, 0, "g"},
                  {1, IN_MODIFY, 0, "g"}},
                 {true, false, false, false},
                 {false, false, false, false}},
        // A directory is no file that a write could tell.
        LookCase{"directory_made_then_written_in",
                 {{1, IN_CREATE | IN_ISDIR, 0, "d"}, {1, IN_MODIFY, 0, "d"}},
                 {false, false},
                 {false, false}},
        // The name leaves twice: it still lies ahead until the second.
        LookCase{"name_taken_away_twice",
                 {{1, IN_CREATE | IN_ISDIR, 0, "d"},
                  {1, IN_MOVED_FROM | IN_ISDIR, 3, "d"},
                  {1, IN_CREATE | IN_ISDIR, 0, "d"},
                  {1, IN_DELETE | IN_ISDIR, 0, "d"},
                  {1, IN_CREATE, 0, "x"}},
                 {false, false, false, false, false},
                 {true, true, true, false, false}},
        LookCase{"self_events_have_no_name",
                 {{1, IN_CREATE, 0, "f"},
                  {1, IN_ATTRIB, 0, ""},
                  {1, IN_MODIFY, 0, "f"}},
                 {true, false, false},
                 {false, false, false}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Lookahead, WhereADirectoryMoveGoes) {
  const std::string bytes = buffer_of({{1, IN_MOVED_FROM | IN_ISDIR, 9, "a"},
                                       {2, IN_MOVED_TO | IN_ISDIR, 9, "b"},
                                       {2, IN_MOVED_FROM, 10, "file"},
                                       {1, IN_MOVED_TO, 10, "file"}});
  BufferLookahead ahead;
  ahead.read_ahead(bytes.data(), bytes.size());
  const EntryKey* to = ahead.dir_move_to(9);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(*to, (EntryKey{2, "b"}));
  EXPECT_EQ(ahead.dir_move_to(10), nullptr) << "a file's move is not asked";
  ahead.clear();
  EXPECT_EQ(ahead.dir_move_to(9), nullptr);
}

TEST(Lookahead, AKnownDirectoryLandedOverAnUnknownOne) {
  BufferLookahead ahead;
  const EntryKey at{4, "d"};
  ahead.unknown_dir(at);
  EXPECT_TRUE(ahead.is_unknown_dir(at));
  ahead.landed_over_unknown(at, EntryKey{5, "old"});
  const auto from = ahead.take_landed_over(at);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(*from, (EntryKey{5, "old"}));
  EXPECT_FALSE(ahead.take_landed_over(at).has_value()) << "given once";
  ahead.unknown_dir_left(at);
  EXPECT_FALSE(ahead.is_unknown_dir(at));
}

}  // namespace
}  // namespace treewatch
