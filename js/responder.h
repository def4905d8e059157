// The engine-side end of one asynchronous JavaScript call. Tasks on engine threads hold a
// std::shared_ptr<Responder<T>> and never a Node-API type: the channel behind it is the call's
// thread-safe function (callbacks.h), made on the JavaScript thread.
//
// Exactly one answer per call: the first send() hands its payload to the JavaScript thread and
// gives the thread-safe function back; later sends free their payload and do nothing. Copies of
// a task share one responder, so dropping a copy answers nothing; when the last owner lets go
// without an answer, the destructor sends the empty one (a null payload), so the callback still
// runs once and the host's event loop is released. Every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace halidor::js {

/// Delivers heap payloads of type T to one JavaScript callback; implemented over a thread-safe function.
template <typename T>
class ResponderChannel {
 public:
  virtual ~ResponderChannel() = default;
  /// Queues `payload` (may be null) for the JavaScript thread; on true it owns the payload, on false (the environment is closing) the caller still does.
  virtual bool call(T* payload) = 0;
  /// Gives the thread-safe function back; called once, after the call or instead of it.
  virtual void release() = 0;
};

/// Answers one asynchronous JavaScript call exactly once.
template <typename T>
class Responder {
 public:
  /// Takes over `channel`.
  explicit Responder(std::unique_ptr<ResponderChannel<T>> channel) : channel_(std::move(channel)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  /// Sends the empty answer when nothing was sent and the call was not dismissed.
  ~Responder() { send(nullptr); }

  /// Sends `payload` (null for no value) when this is the first answer; otherwise frees it.
  void send(std::unique_ptr<T> payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_) return;
    // Ownership passes to the JavaScript thread only when the call was queued.
    if (channel_->call(payload.get())) payload.release();
    channel_->release();
    channel_.reset();
  }

  /// Gives the callback back without ever calling it (the method failed before queuing its work).
  void dismiss() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_) return;
    channel_->release();
    channel_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<ResponderChannel<T>> channel_;  // null once answered or dismissed
};

}  // namespace halidor::js
