// A value behind a reader-writer lock that remembers a writer which left by an exception: the
// lock is then poisoned for the rest of its life, and its users decide what that means.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace nyvalo::storage::cache {

// Owns the value; every access goes through a read or a write guard.
template <class T>
class PoisonLocked {
 public:
  // Shared access; the value cannot be changed through it.
  class ReadGuard {
   public:
    explicit ReadGuard(const PoisonLocked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  // Exclusive access. Ending by an exception poisons the lock before it is released.
  class WriteGuard {
   public:
    explicit WriteGuard(PoisonLocked& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    PoisonLocked* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonLocked(const PoisonLocked&) = delete;
  PoisonLocked& operator=(const PoisonLocked&) = delete;

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

  // True once a write section has ended by an exception.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace nyvalo::storage::cache
