// The flag word of one record and the events it stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/cpp/watcher/event_text.h"
#include "watcher/stream_callback.h"

namespace treewatch {
namespace {

struct FlagCase {
  const char* name;
  FSEventStreamEventFlags flags;
  std::vector<std::string> want;
};

std::vector<std::string> texts_of(FSEventStreamEventFlags flags) {
  Result<std::vector<Event>, std::string> events = translate(flags);
  if (!events.has_value()) return {"failure: " + events.error()};
  std::vector<std::string> texts;
  for (const Event& event : events.value()) {
    // Translation gives kinds and attributes; the path is added on delivery.
    if (!event.paths().empty()) texts.emplace_back("unexpected path");
    texts.push_back(test::event_text(event));
  }
  return texts;
}

class Translation : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Translation, OneFlagWord) {
  EXPECT_EQ(texts_of(GetParam().flags), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Translation,
    ::testing::Values(
        FlagCase{"none", 0x00000000, {}},
        FlagCase{"history_done_alone", 0x00000010, {}},
        FlagCase{"history_done_with_created_file", 0x00010110, {}},
        FlagCase{"history_done_with_everything", 0x0000FFF1, {}},
        FlagCase{"own_event_alone", 0x00080000, {}},
        FlagCase{"event_ids_wrapped_alone", 0x00000008, {}},
        FlagCase{"last_hardlink_alone", 0x00200000, {}},
        FlagCase{"item_type_bits_alone", 0x00570000, {}},
        FlagCase{"user_dropped_without_must_scan", 0x00000002, {}},
        FlagCase{"kernel_dropped_without_must_scan", 0x00000004, {}},
        FlagCase{
            "created_removed_file", 0x00010300, {"create/file", "remove/file"}},
        FlagCase{"created_modified_file",
                 0x00011100,
                 {"create/file", "modify/data/content"}},
        FlagCase{"created_dir_and_file", 0x00030100, {"create/folder"}},
        FlagCase{"created_symlink_and_hardlink",
                 0x00140100,
                 {"create/other \"is: symlink\""}},
        FlagCase{
            "created_hardlink", 0x00100100, {"create/other \"is: hardlink\""}},
        FlagCase{"created_clone", 0x00400100, {"create/other \"is: clone\""}},
        FlagCase{"created_without_type", 0x00000100, {"create/any"}},
        FlagCase{"removed_dir", 0x00020200, {"remove/folder"}},
        FlagCase{
            "removed_symlink", 0x00040200, {"remove/other \"is: symlink\""}},
        FlagCase{"removed_without_type", 0x00000200, {"remove/any"}},
        FlagCase{"renamed_with_inode_meta",
                 0x00000C00,
                 {"modify/rename/from", "modify/metadata/any"}},
        FlagCase{"renamed_file", 0x00010800, {"modify/rename/from"}},
        FlagCase{"must_scan_user_and_kernel_dropped",
                 0x00000007,
                 {"other !rescan \"rescan: user dropped\""}},
        FlagCase{"must_scan_kernel_dropped",
                 0x00000005,
                 {"other !rescan \"rescan: kernel dropped\""}},
        FlagCase{"must_scan_alone", 0x00000001, {"other !rescan"}},
        FlagCase{"root_changed",
                 0x00000020,
                 {"modify/rename/from \"root changed\""}},
        FlagCase{"mount", 0x00000040, {"create/other \"mount\""}},
        FlagCase{"unmount", 0x00000080, {"remove/other \"mount\""}},
        FlagCase{"finder_info",
                 0x00002000,
                 {"modify/metadata/other \"meta: finder info\""}},
        FlagCase{"change_owner", 0x00004000, {"modify/metadata/ownership"}},
        FlagCase{"xattr", 0x00008000, {"modify/metadata/extended"}},
        FlagCase{"modified_after_the_metadata_bits",
                 0x0000F000,
                 {"modify/metadata/other \"meta: finder info\"",
                  "modify/metadata/ownership", "modify/metadata/extended",
                  "modify/data/content"}},
        FlagCase{"own_event_created_modified",
                 0x00081100,
                 {"create/any pid=self", "modify/data/content pid=self"}},
        FlagCase{"own_event_rescan",
                 0x00080003,
                 {"other !rescan \"rescan: user dropped\" pid=self"}},
        FlagCase{
            "all_twelve_event_bits",
            0x0000FFE1,
            {"other !rescan", "modify/rename/from \"root changed\"",
             "create/other \"mount\"", "remove/other \"mount\"", "create/any",
             "remove/any", "modify/rename/from", "modify/metadata/any",
             "modify/metadata/other \"meta: finder info\"",
             "modify/metadata/ownership", "modify/metadata/extended",
             "modify/data/content"}},
        FlagCase{"every_defined_bit_but_history_done",
                 0x007FFFEF,
                 {"other !rescan \"rescan: user dropped\" pid=self",
                  "modify/rename/from \"root changed\" pid=self",
                  "create/other \"mount\" pid=self",
                  "remove/other \"mount\" pid=self", "create/folder pid=self",
                  "remove/folder pid=self", "modify/rename/from pid=self",
                  "modify/metadata/any pid=self",
                  "modify/metadata/other \"meta: finder info\" pid=self",
                  "modify/metadata/ownership pid=self",
                  "modify/metadata/extended pid=self",
                  "modify/data/content pid=self"}},
        FlagCase{"first_undefined_bit",
                 0x00800000,
                 {"failure: Unable to decode StreamFlags: 8388608"}},
        FlagCase{"undefined_bit_with_created_file",
                 0x00810100,
                 {"failure: Unable to decode StreamFlags: 8454400"}},
        FlagCase{"top_bit",
                 0x80000000,
                 {"failure: Unable to decode StreamFlags: 2147483648"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A backlog dropped on its way to the callback is told as a stream tells a
// queue that the user's side let overflow: a Rescan of each root.
TEST(DroppedBacklog, OneUserDroppedRescanPerRootWithTheRootAsItsPath) {
  const std::vector<Event> records = dropped_backlog_records({"/w", "/x/y"});
  std::vector<std::string> texts;
  for (const Event& event : records) {
    ASSERT_EQ(event.paths().size(), 1u);
    texts.push_back(event.paths()[0] + " " + test::event_text(event));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "/w other !rescan \"rescan: user dropped\"",
                       "/x/y other !rescan \"rescan: user dropped\""}));
  EXPECT_TRUE(dropped_backlog_records({}).empty());
}

}  // namespace
}  // namespace treewatch
