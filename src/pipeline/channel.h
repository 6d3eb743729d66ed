// Channel<T>: an unbuffered channel, the rendezvous that joins the workers of
// one index. A send waits until a receiver has taken its value, so a stage
// never runs ahead of the next one: each index has at most one record in each
// stage.
//
// Any number of threads may send and receive at the same time; one value
// travels at a time. close() ends the channel for good: a receiver then gets
// nullopt, and a sender whose value has not been taken returns without
// delivering it (the value is dropped). Only tests close the worker channels;
// in a real run they stay open until the process ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vardek {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands v to one receiver and returns once it has taken it, or once the
  // channel is closed (then v is not delivered).
  void send(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
    if (closed_) return;
    slot_.emplace(std::move(v));
    const uint64_t ticket = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [this, ticket] { return closed_ || taken_ >= ticket; });
  }

  // Waits for a value; nullopt once the channel is closed.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later sends return at once and receives give nullopt.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Senders wait for a free slot and for their ticket to be taken; receivers
  // wait for a value. One variable serves all three, woken with notify_all.
  std::condition_variable cv_;
  std::optional<T> slot_;  // the value on its way, at most one
  uint64_t put_ = 0;       // values placed in the slot so far
  uint64_t taken_ = 0;     // values taken out by receivers so far
  bool closed_ = false;
};

}  // namespace vardek
