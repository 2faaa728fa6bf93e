#include "event/event.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "event/event_json.h"

namespace treewatch {
namespace {

std::string json_of(const Event& e) {
  auto r = encode_event_json(e);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? r.value() : std::string("<failed>");
}

TEST(Event, ConstructedWithNoPathsAndNoAttributeRecord) {
  const Event e(EventKind::create(CreateTarget::File));
  EXPECT_TRUE(e.paths().empty());
  EXPECT_EQ(e.attributes(), nullptr);
  EXPECT_EQ(json_of(e),
            R"({"type":{"create":{"kind":"file"}},"paths":[],"attrs":{}})");
}

TEST(Event, AppendPathKeepsOrderAndDuplicates) {
  Event e(EventKind::other());
  std::string moved = "/c";
  e.append_path("/a").append_path("/b").append_path(std::move(moved));
  e.append_path("/a");
  EXPECT_EQ(e.paths(), (std::vector<std::string>{"/a", "/b", "/c", "/a"}));
}

TEST(Event, SetInfoTwiceKeepsOnlyTheSecondText) {
  Event e(EventKind::other());
  e.set_info("first").set_info("second");
  ASSERT_NE(e.attributes(), nullptr);
  EXPECT_EQ(e.attributes()->info, "second");
  EXPECT_EQ(json_of(e),
            R"({"type":"other","paths":[],"attrs":{"info":"second"}})");
}

TEST(Event, EmptyInfoIsPresentAndEncodedAsEmptyString) {
  Event e(EventKind::other());
  e.set_info("");
  ASSERT_NE(e.attributes(), nullptr);
  ASSERT_TRUE(e.attributes()->info.has_value());
  EXPECT_EQ(*e.attributes()->info, "");
  EXPECT_EQ(json_of(e), R"({"type":"other","paths":[],"attrs":{"info":""}})");
}

TEST(Event, SettersCreateTheRecordWithOtherFieldsAbsent) {
  Event rescan(EventKind::other());
  rescan.mark_rescan();
  ASSERT_NE(rescan.attributes(), nullptr);
  EventAttrs only_flag;
  only_flag.flag = EventFlag::Rescan;
  EXPECT_EQ(*rescan.attributes(), only_flag);

  Event pid(EventKind::other());
  pid.set_pid(7).set_pid(4242);
  ASSERT_NE(pid.attributes(), nullptr);
  EventAttrs only_pid;
  only_pid.pid = 4242;
  EXPECT_EQ(*pid.attributes(), only_pid);
}

TEST(Event, AbsentRecordAndPidOnlyRecordEncodeAlike) {
  const Event none(EventKind::modify(ModifyAspect::any()));
  Event pid_only(EventKind::modify(ModifyAspect::any()));
  pid_only.set_pid(123);
  ASSERT_EQ(none.attributes(), nullptr);
  ASSERT_NE(pid_only.attributes(), nullptr);
  const std::string want =
      R"({"type":{"modify":{"kind":"any"}},"paths":[],"attrs":{}})";
  EXPECT_EQ(json_of(none), want);
  EXPECT_EQ(json_of(pid_only), want);
}

TEST(Event, InvalidUtf8PathStaysUnchangedInTheEvent) {
  Event e(EventKind::create(CreateTarget::File));
  const std::string raw("/tmp/\xFF\xFE\0x", 9);
  e.append_path(raw);
  ASSERT_EQ(e.paths().size(), 1u);
  EXPECT_EQ(e.paths()[0], raw);
  EXPECT_FALSE(encode_event_json(e).has_value());
  EXPECT_EQ(e.paths()[0], raw);
}

TEST(Event, MovedEventKeepsItsContents) {
  Event a(EventKind::remove(RemoveTarget::Folder));
  a.append_path("/x").set_info("note").set_pid(12);
  const Event b(std::move(a));
  EXPECT_EQ(
      json_of(b),
      R"({"type":{"remove":{"kind":"folder"}},"paths":["/x"],"attrs":{"info":"note"}})");
  ASSERT_NE(b.attributes(), nullptr);
  EXPECT_EQ(b.attributes()->pid, 12);
}

}  // namespace
}  // namespace treewatch
