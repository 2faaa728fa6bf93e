#pragma once

// A channel for exactly one message between two threads. Sending never
// blocks and fails only when the receiver is gone; receiving blocks until the
// message arrives, or reports disconnection once the sender is gone with
// nothing queued. Each end may be moved to another thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace treewatch {

namespace one_shot_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<T> message;    // guarded by mutex
  bool sender_alive = true;    // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};

}  // namespace one_shot_detail

template <class T>
class OneShotReceiver;

// The sending end. send consumes it: one message per channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { disconnect(); }

  // False when the receiver is gone (or this end was already used); the
  // message is then dropped.
  bool send(T message) && {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->message.emplace(std::move(message));
        delivered = true;
      }
      state_->sender_alive = false;
    }
    state_->arrived.notify_all();
    state_.reset();
    return delivered;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>>
  make_one_shot_channel();

  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}

  void disconnect() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    // Notified after unlocking, while this end still holds the state alive.
    state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

// The receiving end.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { disconnect(); }

  enum class Wait : std::uint8_t { Ready, TimedOut };

  // Blocks until receive would not block, or until the timeout passes.
  template <class Rep, class Period>
  Wait wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return Wait::Ready;
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->arrived.wait_for(lock, timeout, [this] {
      return state_->message.has_value() || !state_->sender_alive;
    });
    return ready ? Wait::Ready : Wait::TimedOut;
  }

  // Blocks with no time limit. The message, or nullopt when the sender is
  // gone and sent nothing (or the message was already taken).
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [this] {
      return state_->message.has_value() || !state_->sender_alive;
    });
    return std::exchange(state_->message, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>>
  make_one_shot_channel();

  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}

  void disconnect() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot_channel() {
  auto state = std::make_shared<one_shot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace treewatch
