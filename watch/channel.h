// An unbounded channel with any number of senders and one receiver, guarded
// by a mutex and a condition variable. A send never blocks; a send after the
// receiver is gone is dropped. The receiver waits with a time-out (never
// busy) or takes what is already waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tess {

template <typename T>
class ChannelState {
 public:
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
    return take_front();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return take_front();
  }

  std::deque<T> pop_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  // Called with the mutex held and the queue not empty.
  T take_front() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;  // the receiver is gone
};

// A sending end; copies send into the same channel.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const { return state_->push(std::move(value)); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// The single receiving end; destroying it closes the channel for senders.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->close();
  }

  // The next value, waiting up to `timeout` for one; none when none came.
  template <typename Rep, typename Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return state_->pop_for(timeout);
  }
  // The next value that is already waiting, without waiting.
  std::optional<T> try_receive() { return state_->try_pop(); }
  // Every value waiting now, oldest first.
  std::deque<T> drain() { return state_->pop_all(); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tess
