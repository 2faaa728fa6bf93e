#include "watcher/one_shot_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace treewatch {
namespace {

TEST(OneShotChannel, ASentMessageIsReceived) {
  auto [sender, receiver] = make_one_shot_channel<std::string>();
  EXPECT_TRUE(std::move(sender).send("run loop"));
  EXPECT_EQ(receiver.receive(), std::optional<std::string>("run loop"));
}

TEST(OneShotChannel, TheMessageOutlivesItsSender) {
  auto [sender, receiver] = make_one_shot_channel<std::unique_ptr<int>>();
  {
    auto gone = std::move(sender);
    EXPECT_TRUE(std::move(gone).send(std::make_unique<int>(7)));
  }
  std::optional<std::unique_ptr<int>> got = receiver.receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, 7);
}

TEST(OneShotChannel, ASenderGoneWithoutSendingDisconnects) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(OneShotChannel, TheOnlyMessageIsTakenOnce) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  EXPECT_TRUE(std::move(sender).send(1));
  EXPECT_EQ(receiver.receive(), std::optional<int>(1));
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(OneShotChannel, SendingToAGoneReceiverFails) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(std::move(sender).send(3));
}

TEST(OneShotChannel, AMovedFromSenderCannotSend) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  auto moved = std::move(sender);
  EXPECT_FALSE(std::move(sender).send(1));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::move(moved).send(2));
  EXPECT_EQ(receiver.receive(), std::optional<int>(2));
}

TEST(OneShotChannel, AWaitingReceiverGetsAMessageFromAnotherThread) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  std::atomic<bool> sent{false};
  std::thread worker([s = std::move(sender), &sent]() mutable {
    sent = std::move(s).send(42);
  });
  EXPECT_EQ(receiver.receive(), std::optional<int>(42));
  worker.join();
  EXPECT_TRUE(sent);
}

TEST(OneShotChannel, AWaitingReceiverLearnsThatTheSenderEndedElsewhere) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  std::thread worker(
      [s = std::move(sender)]() mutable { auto gone = std::move(s); });
  EXPECT_EQ(receiver.receive(), std::nullopt);
  worker.join();
}

TEST(OneShotChannel, ASenderOnAnotherThreadLearnsThatTheReceiverIsGone) {
  auto [sender, receiver] = make_one_shot_channel<int>();
  { auto gone = std::move(receiver); }
  bool sent = true;
  std::thread worker([s = std::move(sender), &sent]() mutable {
    sent = std::move(s).send(5);
  });
  worker.join();
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace treewatch
