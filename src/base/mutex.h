// A mutex, its scoped lock and a condition variable that the thread-safety
// analysis understands (libstdc++'s own carry no annotations). Each is a thin
// wrapper over its standard counterpart; the condition variable is a
// condition_variable_any because it waits on the annotated lock, not on a
// std::unique_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vardek {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds mu from construction to destruction. A CondVar's wait gives the lock
// up while it sleeps and holds it again when it returns, so to the analysis
// the lock is held throughout.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For CondVar only (condition_variable_any unlocks and locks again through
  // these while it waits).
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  Mutex& mu_;
};

// Waits are written as loops over the guarded condition at the call site
// (`while (!ready_) cv_.wait(lock);`), so the analysis sees every guarded
// read under its lock.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock); }
  // False when the deadline passed before a notification.
  template <class Clock, class Dur>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Dur>& deadline) {
    return cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit) {
    return cv_.wait_for(lock, limit) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vardek
