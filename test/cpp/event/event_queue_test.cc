#include "event/event_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace treewatch {
namespace {

// An event and what it must read back as, described field by field so that
// a failure shows which one differs.
struct Expected {
  EventKind kind;
  std::vector<std::string> paths;
  bool has_attrs;
  EventAttrs attrs;
};

Expected expected_of(const Event& e) {
  return {e.kind(), e.paths(), e.attributes() != nullptr,
          e.attributes() != nullptr ? *e.attributes() : EventAttrs{}};
}

void expect_event(const std::optional<QueuedItem>& item, const Expected& want,
                  const std::string& what) {
  ASSERT_TRUE(item.has_value()) << what;
  const Event* got = std::get_if<Event>(&*item);
  ASSERT_NE(got, nullptr) << what << ": not an event";
  EXPECT_TRUE(got->kind() == want.kind) << what;
  EXPECT_EQ(got->paths(), want.paths) << what;
  ASSERT_EQ(got->attributes() != nullptr, want.has_attrs) << what;
  if (want.has_attrs) {
    EXPECT_EQ(*got->attributes(), want.attrs) << what;
  }
}

bool is_marker(const std::optional<QueuedItem>& item) {
  return item.has_value() && std::holds_alternative<BacklogDropped>(*item);
}

std::string failure_of(const std::optional<QueuedItem>& item) {
  if (!item.has_value()) return "(nothing)";
  const auto* failure = std::get_if<QueuedFailure>(&*item);
  return failure != nullptr ? failure->message : "(not a failure)";
}

Event at(EventKind kind, std::string path) {
  Event e(kind);
  e.append_path(std::move(path));
  return e;
}

const EventKind kWrite =
    EventKind::modify(ModifyAspect::data(DataAspect::Content));

// Every complete kind of the model, written out from its description: two
// of one level, thirteen of two, twenty-six of three.
std::vector<EventKind> all_kinds() {
  std::vector<EventKind> kinds = {EventKind::any(), EventKind::other()};
  for (auto a :
       {AccessAction::any(), AccessAction::read(), AccessAction::other()}) {
    kinds.push_back(EventKind::access(a));
  }
  for (auto t : {CreateTarget::Any, CreateTarget::File, CreateTarget::Folder,
                 CreateTarget::Other}) {
    kinds.push_back(EventKind::create(t));
  }
  for (auto t : {RemoveTarget::Any, RemoveTarget::File, RemoveTarget::Folder,
                 RemoveTarget::Other}) {
    kinds.push_back(EventKind::remove(t));
  }
  kinds.push_back(EventKind::modify(ModifyAspect::any()));
  kinds.push_back(EventKind::modify(ModifyAspect::other()));
  for (auto p :
       {AccessPurpose::Any, AccessPurpose::Execute, AccessPurpose::Read,
        AccessPurpose::Write, AccessPurpose::Other}) {
    kinds.push_back(EventKind::access(AccessAction::open(p)));
    kinds.push_back(EventKind::access(AccessAction::close(p)));
  }
  for (auto d : {DataAspect::Any, DataAspect::Size, DataAspect::Content,
                 DataAspect::Other}) {
    kinds.push_back(EventKind::modify(ModifyAspect::data(d)));
  }
  for (auto m : {MetadataAspect::Any, MetadataAspect::AccessTime,
                 MetadataAspect::WriteTime, MetadataAspect::Permissions,
                 MetadataAspect::Ownership, MetadataAspect::Extended,
                 MetadataAspect::Other}) {
    kinds.push_back(EventKind::modify(ModifyAspect::metadata(m)));
  }
  for (auto r : {RenameSide::Any, RenameSide::To, RenameSide::From,
                 RenameSide::Both, RenameSide::Other}) {
    kinds.push_back(EventKind::modify(ModifyAspect::rename(r)));
  }
  return kinds;
}

TEST(EventQueue, EveryKindReadsBackAsItWasQueued) {
  const std::vector<EventKind> kinds = all_kinds();
  ASSERT_EQ(kinds.size(), 41u);
  EventQueue queue;
  for (const EventKind& kind : kinds) queue.push(at(kind, "/w/a"));
  EXPECT_EQ(queue.size(), 41u);
  for (const EventKind& kind : kinds) {
    expect_event(queue.pop(), {kind, {"/w/a"}, false, {}}, "a kind");
  }
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_EQ(queue.size(), 0u);
}

struct RoundTripCase {
  const char* name;
  std::function<Event()> make;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Each event between two others, so that what it shares with its
// neighbours' paths is read back too.
TEST_P(RoundTrip, EventBetweenOthersReadsBackUnchanged) {
  EventQueue queue;
  const Event before = at(kWrite, "/w/dir/before.txt");
  const Event event = GetParam().make();
  const Event after = at(kWrite, "/w/dir/after.txt");
  queue.push(before);
  queue.push(event);
  queue.push(after);
  expect_event(queue.pop(), expected_of(before), "before");
  expect_event(queue.pop(), expected_of(event), GetParam().name);
  expect_event(queue.pop(), expected_of(after), "after");
  EXPECT_FALSE(queue.pop().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Events, RoundTrip,
    ::testing::Values(
        RoundTripCase{"same_path_as_before",
                      [] { return at(kWrite, "/w/dir/before.txt"); }},
        RoundTripCase{"prefix_of_the_path_before",
                      [] { return at(kWrite, "/w/dir"); }},
        RoundTripCase{"nothing_shared", [] { return at(kWrite, "relative"); }},
        RoundTripCase{"same_start_and_end_other_middle",
                      [] { return at(kWrite, "/w/dir/be-f-ore.txt"); }},
        RoundTripCase{"the_path_before_and_more",
                      [] { return at(kWrite, "/w/dir/before.txt.txt"); }},
        RoundTripCase{"start_and_end_of_the_path_before_overlap",
                      [] { return at(kWrite, "/w/dir/before.txtbefore.txt"); }},
        RoundTripCase{"the_path_before_less_its_middle",
                      [] { return at(kWrite, "/w/dir/b.txt"); }},
        RoundTripCase{"no_paths", [] { return Event(EventKind::any()); }},
        RoundTripCase{"empty_path", [] { return at(kWrite, ""); }},
        RoundTripCase{"three_paths",
                      [] {
                        Event e(EventKind::modify(
                            ModifyAspect::rename(RenameSide::Both)));
                        e.append_path("/w/dir/x").append_path("/w/y");
                        e.append_path("/w/dir/x");
                        return e;
                      }},
        RoundTripCase{
            "bytes_that_are_not_utf8",
            [] { return at(kWrite, std::string("/w/\xff\xfe\0z", 7)); }},
        RoundTripCase{
            "longer_than_a_block",
            [] { return at(kWrite, "/w/" + std::string(200 * 1024, 'n')); }},
        RoundTripCase{"rescan_with_info",
                      [] {
                        Event e = at(EventKind::other(), "/w");
                        e.mark_rescan().set_info("rescan: user dropped");
                        return e;
                      }},
        RoundTripCase{"empty_info",
                      [] {
                        Event e = at(kWrite, "/w/dir/i");
                        e.set_info("");
                        return e;
                      }},
        RoundTripCase{"pid_only",
                      [] {
                        Event e = at(kWrite, "/w/dir/p");
                        e.set_pid(4'000'000'000u);
                        return e;
                      }},
        RoundTripCase{"every_attribute",
                      [] {
                        Event e = at(EventKind::create(CreateTarget::Other),
                                     "/w/dir/l");
                        e.set_tracker(~std::uint64_t{0})
                            .mark_rescan()
                            .set_info("is: symlink")
                            .set_source("src")
                            .set_pid(7);
                        return e;
                      }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EventQueue, FailuresKeepTheirPlaceBetweenEvents) {
  EventQueue queue;
  queue.push(at(kWrite, "/w/a"));
  queue.push(QueuedFailure{"OS file watch limit reached."});
  queue.push(at(kWrite, "/w/b"));
  EXPECT_EQ(queue.size(), 3u);
  expect_event(queue.pop(), {kWrite, {"/w/a"}, false, {}}, "first");
  EXPECT_EQ(failure_of(queue.pop()), "OS file watch limit reached.");
  expect_event(queue.pop(), {kWrite, {"/w/b"}, false, {}}, "last");
}

// Put in and taken out in a random interleaving, as the two threads do:
// every event comes out once, in order, whatever the queue held between.
TEST(EventQueue, InterleavedPushesAndPopsKeepOrderAndPaths) {
  std::mt19937 random(20261221);
  EventQueue queue;
  std::vector<std::string> sent;
  std::size_t next_out = 0;
  for (int i = 0; i < 200'000; ++i) {
    if (random() % 3 != 0) {
      std::string path = "/w/d" + std::to_string(random() % 50) + "/f" +
                         std::to_string(random() % 2000) +
                         (random() % 2 == 0 ? ".txt" : "a.txta");
      queue.push(at(kWrite, path));
      sent.push_back(std::move(path));
    } else if (next_out < sent.size()) {
      expect_event(queue.pop(), {kWrite, {sent[next_out]}, false, {}},
                   "event " + std::to_string(next_out));
      ++next_out;
    }
  }
  while (next_out < sent.size()) {
    expect_event(queue.pop(), {kWrite, {sent[next_out]}, false, {}},
                 "event " + std::to_string(next_out));
    ++next_out;
  }
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_EQ(queue.bytes_held(), 0u) << "an empty queue holds no block";
}

TEST(EventQueue, AnItemAboveTheMarkDropsTheBacklogForOneMarker) {
  EventQueue queue(3);
  for (const char* p : {"/w/1", "/w/2", "/w/3"}) queue.push(at(kWrite, p));
  EXPECT_EQ(queue.drops(), 0u);
  queue.push(at(kWrite, "/w/4"));
  queue.push(at(kWrite, "/w/5"));
  EXPECT_EQ(queue.drops(), 1u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.pending(), 3u);
  EXPECT_TRUE(is_marker(queue.pop()));
  expect_event(queue.pop(), {kWrite, {"/w/4"}, false, {}}, "after the drop");
  expect_event(queue.pop(), {kWrite, {"/w/5"}, false, {}}, "after the drop");
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(EventQueue, ASecondDropLeavesOneMarker) {
  EventQueue queue(2);
  for (int i = 1; i <= 7; ++i) {
    queue.push(at(kWrite, "/w/" + std::to_string(i)));
  }
  // 1 2 | 3 4 | 5 6 | 7: three drops, each taking the marker before it.
  EXPECT_EQ(queue.drops(), 3u);
  EXPECT_TRUE(is_marker(queue.pop()));
  expect_event(queue.pop(), {kWrite, {"/w/7"}, false, {}}, "the newest");
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(EventQueue, ADropKeepsTheFailuresAfterTheMarker) {
  EventQueue queue(3);
  queue.push(at(kWrite, "/w/1"));
  queue.push(QueuedFailure{"first"});
  queue.push(at(kWrite, "/w/2"));
  queue.push(at(kWrite, "/w/3"));
  EXPECT_TRUE(is_marker(queue.pop()));
  EXPECT_EQ(failure_of(queue.pop()), "first");
  expect_event(queue.pop(), {kWrite, {"/w/3"}, false, {}}, "after the drop");
  EXPECT_FALSE(queue.pop().has_value());
}

// The marker is taken out while the backlog fills again; the paths after a
// drop share nothing with the paths dropped.
TEST(EventQueue, PathsAfterADropReadBackWhatEverWasTakenBefore) {
  EventQueue queue(2);
  queue.push(at(kWrite, "/w/long/name/a"));
  expect_event(queue.pop(), {kWrite, {"/w/long/name/a"}, false, {}}, "taken");
  queue.push(at(kWrite, "/w/long/name/b"));
  queue.push(at(kWrite, "/w/long/name/c"));
  queue.push(at(kWrite, "/w/long/name/d"));
  EXPECT_TRUE(is_marker(queue.pop()));
  queue.push(at(kWrite, "/w/long/other"));
  expect_event(queue.pop(), {kWrite, {"/w/long/name/d"}, false, {}}, "d");
  expect_event(queue.pop(), {kWrite, {"/w/long/other"}, false, {}}, "other");
}

TEST(EventQueue, AMarkOfZeroHoldsOneItem) {
  EventQueue queue(0);
  EXPECT_EQ(queue.high_water_mark(), 1u);
  queue.push(at(kWrite, "/w/1"));
  queue.push(at(kWrite, "/w/2"));
  EXPECT_TRUE(is_marker(queue.pop()));
  expect_event(queue.pop(), {kWrite, {"/w/2"}, false, {}}, "the newest");
}

TEST(EventQueue, ClearDropsEverythingWithoutAMarker) {
  EventQueue queue(1);
  queue.push(at(kWrite, "/w/1"));
  queue.push(at(kWrite, "/w/2"));
  queue.push(QueuedFailure{"gone"});
  queue.clear();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_EQ(queue.bytes_held(), 0u);
  queue.push(at(kWrite, "/w/3"));
  expect_event(queue.pop(), {kWrite, {"/w/3"}, false, {}}, "after clear");
}

}  // namespace
}  // namespace treewatch
