// The rescan queue: debts are paid once each, a debt owed again while
// paying waits for the next round, and the rounds for what stays unpaid
// come on a backoff that doubles from 20 ms to a second and starts over
// once nothing is owed.
#include "platform/linux/rescan_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace treewatch {
namespace {

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RescanQueue, EachDebtIsPaidOnce) {
  RescanQueue queue;
  EXPECT_TRUE(queue.empty());
  queue.owe(4);
  queue.owe(7);
  queue.owe(4);
  queue.owe(12);
  queue.forgive(12);
  EXPECT_TRUE(queue.owes(4));
  EXPECT_FALSE(queue.owes(12));
  EXPECT_EQ(sorted(queue.take()), (std::vector<int>{4, 7}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.take().empty());
}

// What cannot be paid is owed again while the round goes on, and is paid
// in the next round, not twice in this one.
TEST(RescanQueue, ADebtOwedAgainWhilePayingWaitsForTheNextRound) {
  RescanQueue queue;
  for (int wd = 1; wd <= 1000; ++wd) queue.owe(wd);
  std::vector<int> paid;
  for (int wd : queue.take()) {
    if (wd % 10 == 0) {
      queue.owe(wd);
    } else {
      paid.push_back(wd);
    }
  }
  EXPECT_EQ(paid.size(), 900u);
  const std::vector<int> next = sorted(queue.take());
  ASSERT_EQ(next.size(), 100u);
  EXPECT_EQ(next.front(), 10);
  EXPECT_EQ(next.back(), 1000);
}

TEST(RescanQueue, NothingOwedMeansNoRound) {
  RescanQueue queue;
  EXPECT_EQ(queue.retry_delay(), -1);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), -1);
}

// One round after the other with the debt unpaid: each waits twice as
// long as the last, up to a second, and stays there.
TEST(RescanQueue, TheBackoffDoublesUpToASecond) {
  RescanQueue queue;
  std::vector<int> delays;
  for (int round = 0; round < 10; ++round) {
    queue.owe(3);
    queue.schedule(false);
    delays.push_back(queue.retry_delay());
    (void)queue.take();
  }
  EXPECT_EQ(delays, (std::vector<int>{20, 40, 80, 160, 320, 640, 1000, 1000,
                                      1000, 1000}));
}

// Another of the stream's debts (a sighting not yet checked, a directory
// the watch limit left out) keeps the rounds coming with an empty queue.
TEST(RescanQueue, OtherDebtsKeepTheRoundsComing) {
  RescanQueue queue;
  queue.schedule(true);
  EXPECT_EQ(queue.retry_delay(), 20);
  queue.schedule(true);
  EXPECT_EQ(queue.retry_delay(), 40);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), -1);
}

// Once everything is paid, a new debt is tried again soon, not after the
// long delay the last one had reached.
TEST(RescanQueue, TheBackoffStartsOverOncePaid) {
  RescanQueue queue;
  for (int round = 0; round < 8; ++round) queue.schedule(true);
  EXPECT_EQ(queue.retry_delay(), 1000);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), -1);
  queue.owe(9);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), 20);
}

// A round due at once (a walk found entries to report) does not reset the
// backoff of the debts still unpaid.
TEST(RescanQueue, ARoundDueAtOnceKeepsTheBackoff) {
  RescanQueue queue;
  queue.owe(5);
  queue.schedule(false);
  queue.schedule(false);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), 80);
  queue.retry_now();
  EXPECT_EQ(queue.retry_delay(), 0);
  queue.schedule(false);
  EXPECT_EQ(queue.retry_delay(), 160);
}

}  // namespace
}  // namespace treewatch
