// A first-in first-out queue of heap-allocated elements guarded by its own lock,
// with no size limit. Taking from an empty queue throws, so consumers test and
// take under one hold of the lock (TryTake).
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

class QueueUnderflow : public std::runtime_error {
 public:
  QueueUnderflow() : std::runtime_error("SB Queue underflow !") {}
};

template <class T>
class LockedQueue {
 public:
  LockedQueue() = default;
  LockedQueue(const LockedQueue&) = delete;
  LockedQueue& operator=(const LockedQueue&) = delete;
  ~LockedQueue() {
    while (head_) head_ = std::move(head_->next);  // iterative: no deep recursion
  }

  void Append(std::unique_ptr<T> element) {
    auto node = std::make_unique<Node>();
    node->element = std::move(element);
    std::lock_guard lock(mutex_);
    Node* raw = node.get();
    if (tail_ == nullptr) {
      head_ = std::move(node);
    } else {
      tail_->next = std::move(node);
    }
    tail_ = raw;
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

 private:
  struct Node {
    std::unique_ptr<T> element;
    std::unique_ptr<Node> next;
  };

  std::unique_ptr<T> TakeLocked() {
    if (head_ == nullptr) throw QueueUnderflow();
    std::unique_ptr<Node> first = std::move(head_);
    head_ = std::move(first->next);
    if (head_ == nullptr) tail_ = nullptr;
    return std::move(first->element);
  }

  mutable std::mutex mutex_;
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
};
