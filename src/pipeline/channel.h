// Channel<T>: an unbuffered channel, the rendezvous that joins the workers of
// one index. A send waits until a receiver has the value, so a stage never
// runs ahead of the next one: each index has at most one record in each
// stage.
//
// A receiver has the value either once it has taken it from the slot or, when
// it was already waiting in recv as the value came, as soon as the value is
// in the slot: that receiver is idle and the value is its next one, so the
// sender goes on without waiting for the receiver's thread to be woken and
// scheduled. That wait would cost the sender two thread wake-ups per value;
// on the pipeline's hand-offs they were on the critical path of every user.
//
// Any number of threads may send and receive at the same time; one value
// travels at a time. close() ends the channel for good: a receiver then gets
// nullopt (after a value already handed to a waiting receiver, which is not
// lost), and a sender whose value has not been taken returns without
// delivering it (the value is dropped). Tests close the worker channels, and
// the grace period closes the channel of a consumer it gave up on
// (pipeline/page_watch.h); otherwise they stay open until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace vardek {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands v to one receiver and returns once a receiver has it, or once the
  // channel is closed (then v is not delivered).
  void send(T v) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      while (!closed_ && slot_.has_value()) cv_.wait(lock);
      if (closed_) return;
      slot_.emplace(std::move(v));
      const uint64_t ticket = ++put_;
      if (receiving_ == 0) {
        cv_.notifyAll();
        while (!closed_ && taken_ < ticket) cv_.wait(lock);
        return;
      }
      // A receiver waits for just this: the value is handed over.
      handed_ = true;
    }
    cv_.notifyAll();
  }

  // Waits for a value; nullopt once the channel is closed.
  std::optional<T> recv() EXCLUDES(mu_) {
    std::optional<T> v;
    {
      MutexLock lock(mu_);
      ++receiving_;
      while (!closed_ && !slot_.has_value()) cv_.wait(lock);
      --receiving_;
      if (!slot_.has_value()) return std::nullopt;
      v = std::move(slot_);
      slot_.reset();
      handed_ = false;
      ++taken_;
    }
    // Notified without the lock, so that the woken sender does not at once
    // block again on it.
    cv_.notifyAll();
    return v;
  }

  // Takes the value a sender has placed when no waiting receiver was handed
  // it, without waiting: its sender returns as after a recv. Nullopt when
  // there is none. For a thread that ends the receiver's work in its place
  // (pipeline/page_watch.h).
  std::optional<T> tryRecv() EXCLUDES(mu_) {
    std::optional<T> v;
    {
      MutexLock lock(mu_);
      if (!slot_.has_value() || handed_) return std::nullopt;
      v = std::move(slot_);
      slot_.reset();
      ++taken_;
    }
    cv_.notifyAll();
    return v;
  }

  // Wakes every waiter; later sends return at once and receives give nullopt.
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    if (!handed_) slot_.reset();
    cv_.notifyAll();
  }

 private:
  Mutex mu_;
  // Senders wait for a free slot and for their ticket to be taken; receivers
  // wait for a value. One variable serves all three, woken with notifyAll.
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);  // the value on its way, at most one
  uint64_t put_ GUARDED_BY(mu_) = 0;       // values placed in the slot so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;     // values taken out by receivers so far
  int receiving_ GUARDED_BY(mu_) = 0;      // receivers waiting in recv
  bool handed_ GUARDED_BY(mu_) = false;    // the slot's value went to a waiting receiver
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vardek
