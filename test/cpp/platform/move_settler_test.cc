// The move settler on its own: halves of renames paired by cookie across
// reads, first halves whose pair never comes, and the places walks saw.
#include "platform/linux/move_settler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace treewatch {
namespace {

MoveSettler::Move first_half(WatchNode* node, std::uint64_t read,
                             int from_wd = 1, std::string from_name = "a") {
  MoveSettler::Move move;
  move.node = node;
  move.read = read;
  move.from_wd = from_wd;
  move.from_name = std::move(from_name);
  return move;
}

std::vector<const WatchNode*> nodes_of(
    const std::vector<MoveSettler::Settled>& settled) {
  std::vector<const WatchNode*> out;
  for (const MoveSettler::Settled& s : settled) out.push_back(s.node);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MoveSettler, SecondHalfPairsOnceByCookie) {
  MoveSettler settler;
  WatchNode a;
  WatchNode b;
  EXPECT_FALSE(settler.moved_from(40, first_half(&a, 1, 5, "a")));
  EXPECT_FALSE(settler.moved_from(41, first_half(&b, 1)));
  EXPECT_TRUE(settler.pending(&a));
  const auto paired = settler.moved_to(40);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->node, &a);
  EXPECT_EQ(paired->from_wd, 5);
  EXPECT_EQ(paired->from_name, "a");
  EXPECT_FALSE(settler.pending(&a));
  EXPECT_FALSE(settler.moved_to(40)) << "a cookie pairs once";
  EXPECT_FALSE(settler.moved_to(99)) << "a move in from outside";
  EXPECT_TRUE(settler.pending(&b));
}

TEST(MoveSettler, AnOlderFirstHalfOfTheSameCookieLeftTheTree) {
  MoveSettler settler;
  WatchNode a;
  WatchNode b;
  settler.moved_from(40, first_half(&a, 1));
  const auto older = settler.moved_from(40, first_half(&b, 2));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->node, &a);
  EXPECT_EQ(settler.moved_to(40)->node, &b);
}

// A first half waits for the read after its own; one a walk saw inside the
// tree waits until the queue is read to its end; draining settles all.
TEST(MoveSettler, FirstHalvesAreDueByTheirRead) {
  MoveSettler settler;
  WatchNode read1;
  WatchNode read2;
  WatchNode seen;
  settler.moved_from(1, first_half(&read1, 1));
  settler.moved_from(2, first_half(&read2, 2));
  settler.moved_from(3, first_half(&seen, 1));
  settler.sighted(&seen, 7, "there");

  EXPECT_TRUE(settler.due(1, false).empty()) << "nothing before read 1";
  const auto second = settler.due(2, false);
  EXPECT_EQ(nodes_of(second), (std::vector<const WatchNode*>{&read1}));
  EXPECT_FALSE(second[0].seen);
  EXPECT_FALSE(settler.pending(&read1));
  EXPECT_TRUE(settler.pending(&seen)) << "a sighted move waits";

  const auto all = settler.due(2, true);
  std::vector<const WatchNode*> want{&read2, &seen};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(nodes_of(all), want);
  for (const MoveSettler::Settled& s : all) {
    if (s.node != &seen) {
      EXPECT_FALSE(s.seen);
      continue;
    }
    ASSERT_TRUE(s.seen);
    EXPECT_EQ(s.seen->parent_wd, 7);
    EXPECT_EQ(s.seen->name, "there");
  }
  EXPECT_TRUE(settler.empty());
}

// A walk found the directory in the tree again: its move out is off, yet
// the cookie stays, so that the second half, if it still comes, pairs
// with nothing that could be forgotten.
TEST(MoveSettler, CancelledMoveIsNeverDueButItsCookieStays) {
  MoveSettler settler;
  WatchNode a;
  settler.moved_from(40, first_half(&a, 1));
  settler.sighted(&a, 3, "b");
  settler.cancel(&a);
  EXPECT_FALSE(settler.pending(&a));
  EXPECT_FALSE(settler.take_sighting(&a));
  const auto late = settler.moved_to(40);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->node, nullptr);
  settler.moved_from(41, first_half(&a, 1));
  settler.cancel(&a);
  EXPECT_TRUE(settler.due(5, true).empty());
}

// Lost places have keys of their own, which neither meet nor replace the
// kernel's cookies, however many there are.
TEST(MoveSettler, LostPlacesDoNotMeetKernelCookies) {
  constexpr int kLost = 1000;
  MoveSettler settler;
  std::vector<WatchNode> lost(kLost);
  WatchNode moved;
  settler.moved_from(1, first_half(&moved, 3));
  for (WatchNode& node : lost) settler.lost_place(&node, 3);
  EXPECT_TRUE(settler.pending(&moved));
  for (std::uint32_t cookie = 2; cookie < 2000; ++cookie) {
    EXPECT_FALSE(settler.moved_to(cookie)) << cookie;
  }
  EXPECT_EQ(settler.moved_to(1)->node, &moved);
  EXPECT_EQ(settler.due(4, false).size(), static_cast<std::size_t>(kLost));
  EXPECT_TRUE(settler.empty());
}

TEST(MoveSettler, PendingBelowLooksAtTheDetachedTop) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* a = tree.add_child(root, 2, "a");
  WatchNode* b = tree.add_child(a, 3, "b");
  MoveSettler settler;
  EXPECT_FALSE(settler.pending_below(b));
  tree.detach(a);
  settler.moved_from(9, first_half(a, 1));
  EXPECT_TRUE(settler.pending_below(b));
  EXPECT_FALSE(settler.pending(b));
  settler.moved_to(9);
  EXPECT_FALSE(settler.pending_below(b));
}

TEST(MoveSettler, SightingIsGivenOnceAndTheLatestWins) {
  MoveSettler settler;
  WatchNode a;
  settler.sighted(&a, 3, "first");
  settler.sighted(&a, 4, "second");
  const auto seen = settler.take_sighting(&a);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->parent_wd, 4);
  EXPECT_EQ(seen->name, "second");
  EXPECT_FALSE(settler.take_sighting(&a));
}

TEST(MoveSettler, DeliveredRecordsAreNoLongerInTheBatch) {
  MoveSettler settler;
  WatchNode a;
  MoveSettler::Move move = first_half(&a, 1);
  move.record = 3;
  settler.moved_from(40, move);
  settler.records_delivered();
  EXPECT_EQ(settler.moved_to(40)->record, -1);
}

}  // namespace
}  // namespace treewatch
