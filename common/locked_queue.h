// A first-in first-out queue of heap-allocated elements guarded by its own lock, with
// an optional bound on the number of elements that TryAppend keeps. Taking from an
// empty queue throws, so consumers test and take under one hold of the lock (TryTake,
// TakeUpTo).
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

class QueueUnderflow : public std::runtime_error {
 public:
  QueueUnderflow() : std::runtime_error("SB Queue underflow !") {}
};

template <class T>
class LockedQueue {
 public:
  explicit LockedQueue(size_t bound = std::numeric_limits<size_t>::max()) : bound_(bound) {}
  LockedQueue(const LockedQueue&) = delete;
  LockedQueue& operator=(const LockedQueue&) = delete;
  ~LockedQueue() {
    while (head_) head_ = std::move(head_->next);  // iterative: no deep recursion
  }

  // Appends whatever the bound.
  void Append(std::unique_ptr<T> element) {
    auto node = std::make_unique<Node>();
    node->element = std::move(element);
    std::lock_guard lock(mutex_);
    AppendLocked(std::move(node));
  }

  // Appends unless the queue holds its bound already; then false, and element stays
  // with the caller.
  bool TryAppend(std::unique_ptr<T>& element) {
    auto node = std::make_unique<Node>();
    std::lock_guard lock(mutex_);
    if (size_ >= bound_) return false;
    node->element = std::move(element);
    AppendLocked(std::move(node));
    return true;
  }

  bool IsEmpty() const {
    std::lock_guard lock(mutex_);
    return head_ == nullptr;
  }

  // Takes the first element; throws QueueUnderflow when empty.
  std::unique_ptr<T> Take() {
    std::lock_guard lock(mutex_);
    return TakeLocked();
  }

  // Tests and takes under one hold of the lock; null when empty.
  std::unique_ptr<T> TryTake() {
    std::lock_guard lock(mutex_);
    if (head_ == nullptr) return nullptr;
    return TakeLocked();
  }

  // Takes the first count elements (fewer when it holds fewer) under one hold of the
  // lock; the nodes they came in are freed after it is left.
  std::vector<std::unique_ptr<T>> TakeUpTo(size_t count) {
    std::vector<std::unique_ptr<T>> taken;
    std::unique_ptr<Node> first;
    {
      std::lock_guard lock(mutex_);
      Node* last = head_.get();
      if (last == nullptr || count == 0) return taken;
      size_t n = 1;
      while (n < count && last->next != nullptr) {
        last = last->next.get();
        n++;
      }
      first = std::move(head_);
      head_ = std::move(last->next);
      if (head_ == nullptr) tail_ = nullptr;
      size_ -= n;
      taken.reserve(n);
    }
    while (first) {
      taken.push_back(std::move(first->element));
      first = std::move(first->next);
    }
    return taken;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }
  size_t Bound() const { return bound_; }

 private:
  struct Node {
    std::unique_ptr<T> element;
    std::unique_ptr<Node> next;
  };

  void AppendLocked(std::unique_ptr<Node> node) {
    Node* raw = node.get();
    if (tail_ == nullptr) {
      head_ = std::move(node);
    } else {
      tail_->next = std::move(node);
    }
    tail_ = raw;
    size_++;
  }

  std::unique_ptr<T> TakeLocked() {
    if (head_ == nullptr) throw QueueUnderflow();
    std::unique_ptr<Node> first = std::move(head_);
    head_ = std::move(first->next);
    if (head_ == nullptr) tail_ = nullptr;
    size_--;
    return std::move(first->element);
  }

  const size_t bound_;
  mutable std::mutex mutex_;
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};
