// A channel with any number of senders and one receiver, guarded by a mutex
// and a condition variable. A send never blocks; a send after the receiver
// is gone is dropped. The receiver waits with a time-out (never busy) or
// takes what is already waiting; a sender can also end its wait at once
// without a value. Unbounded, or bounded (ChannelBound) so that
// what waits stays small however fast the senders are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "watch/path_hash.h"

namespace tess {

// How a bounded channel keeps what waits small: a value naming a path that
// a waiting value names already is dropped, the waiting one standing for
// both; past `capacity` waiting values that count against it a new one is
// dropped, and the overflow waits behind them instead, once until the
// receiver takes it. A value that does not count always waits.
template <typename T>
struct ChannelBound {
  size_t capacity = 0;
  // The path a value names, or null when it never merges.
  std::function<const std::filesystem::path*(const T&)> path_of;
  // Whether a value counts against the capacity.
  std::function<bool(const T&)> counts;
  // The value that stands for the `dropped` values past the capacity.
  std::function<T(uint64_t dropped)> overflow;
};

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(std::optional<ChannelBound<T>> bound = std::nullopt)
      : bound_(std::move(bound)) {}

  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (admit(value)) queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return woken_ || waiting(); });
    woken_ = false;
    if (!waiting()) return std::nullopt;
    return take_front();
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_one();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (!waiting()) return std::nullopt;
    return take_front();
  }

  std::deque<T> pop_all() {
    std::lock_guard lock(mutex_);
    std::deque<T> all = std::exchange(queue_, {});
    if (dropped_ > 0) all.push_back(bound_->overflow(dropped_));
    forget_waiting();
    return all;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    forget_waiting();
  }

 private:
  // Called with the mutex held: whether the value joins the queue, or merged
  // into a waiting one, or is past the capacity.
  bool admit(const T& value) {
    if (!bound_) return true;
    const std::filesystem::path* path = bound_->path_of(value);
    if (path && paths_.contains(*path)) return false;
    if (bound_->counts(value)) {
      if (counted_ >= bound_->capacity) {
        dropped_ += 1;
        return false;
      }
      counted_ += 1;
    }
    if (path) paths_.insert(*path);
    return true;
  }

  // Called with the mutex held.
  bool waiting() const { return !queue_.empty() || dropped_ > 0; }

  // Called with the mutex held and something waiting; the overflow comes
  // after the queue.
  T take_front() {
    if (queue_.empty()) return bound_->overflow(std::exchange(dropped_, 0));
    T value = std::move(queue_.front());
    queue_.pop_front();
    if (bound_) {
      if (const std::filesystem::path* path = bound_->path_of(value)) paths_.erase(*path);
      if (bound_->counts(value)) counted_ -= 1;
    }
    return value;
  }

  // Called with the mutex held once the queue is empty.
  void forget_waiting() {
    paths_.clear();
    counted_ = 0;
    dropped_ = 0;
  }

  const std::optional<ChannelBound<T>> bound_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  // Bounded: the paths that waiting values name, how many waiting values
  // count against the capacity, and how many were dropped past it since the
  // overflow was last taken.
  PathSet paths_;
  size_t counted_ = 0;
  uint64_t dropped_ = 0;
  bool woken_ = false;   // a sender ended the receiver's wait
  bool closed_ = false;  // the receiver is gone
};

// A sending end; copies send into the same channel.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const { return state_->push(std::move(value)); }
  // Ends the receiver's current or next wait at once, with no value.
  void wake() const { state_->wake(); }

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

// Unbounded without a bound.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(
    std::optional<ChannelBound<T>> bound = std::nullopt) {
  auto state = std::make_shared<ChannelState<T>>(std::move(bound));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tess
