#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace platform {

// The base of every delegate interface. A delegate names the messages it
// answers: `responds_to` gets the message's selector text (for example
// "OnVideoSettings:") and a sender sends only what is answered, changing its
// behaviour where a message is missing. The default answers every message.
// Called on the sender's thread; an implementation must be thread-safe.
class responder {
 public:
  virtual ~responder() = default;
  virtual bool responds_to(std::string_view selector) const { return true; }
};

// A weak reference to a delegate of interface T (derived from `responder`).
// `send` takes a strong reference for the call only, so a delegate released
// meanwhile is skipped and one in use is not destroyed under the call.
// Setting and reading the reference are guarded by a small lock, which is not
// held during the call.
template <class T>
class weak_delegate {
 public:
  weak_delegate() = default;
  explicit weak_delegate(std::weak_ptr<T> d) : delegate_(std::move(d)) {}
  weak_delegate(const weak_delegate& other) : delegate_(other.get()) {}
  weak_delegate& operator=(const weak_delegate& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  void set(std::weak_ptr<T> d) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(d);
  }
  std::shared_ptr<T> lock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
  }
  std::weak_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
  }

  // True when the delegate exists and answers `selector`.
  bool responds(std::string_view selector) const {
    auto d = lock();
    return d && d->responds_to(selector);
  }

  // Calls fn(T&) when the delegate exists and answers `selector`; true when sent.
  template <class Fn>
  bool send(std::string_view selector, Fn&& fn) const {
    auto d = lock();
    if (!d || !d->responds_to(selector)) return false;
    std::forward<Fn>(fn)(*d);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> delegate_;
};

}  // namespace platform
