// Change signals between objects: a thin layer on Boost.Signals2 that adds a signal-wide
// blocked flag and chaining of one signal into another.
//
// Threads: connect, disconnect and emission may happen on any thread at once. Slots run
// synchronously on the emitting thread; the slot list is copied under the signal's own
// lock and the slots are called outside it, so a slot may connect or disconnect. A
// disconnect does not wait for a slot that is running on another thread: a slot that
// reaches an object that may die meanwhile holds it by shared or weak pointer (see
// Slot::track_foreign).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/signals2/signal.hpp>

namespace halidor {

template <typename... Args>
class Signal {
  using Impl = boost::signals2::signal<void(Args...)>;

  struct State {
    Impl signal;
    std::atomic<bool> blocked{false};
    void emit(Args... args) {
      if (!blocked.load(std::memory_order_acquire)) signal(args...);
    }
  };

 public:
  /// A slot that can track the lifetime of other objects (`track_foreign(weak_ptr)`).
  using Slot = typename Impl::slot_type;
  using Connection = boost::signals2::connection;
  /// Disconnects when it goes out of scope.
  using ScopedConnection = boost::signals2::scoped_connection;

  Signal() : state_(std::make_shared<State>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  /// Connects a callable (or a Slot); the connection disconnects it again.
  Connection connect(const Slot& slot) { return state_->signal.connect(slot); }

  /// Forwards every emission of this signal to `target`, which obeys its own blocked flag.
  /// The link holds `target` weakly: once it is destroyed, forwarding stops.
  Connection connect(Signal& target) {
    std::weak_ptr<State> weak = target.state_;
    return state_->signal.connect([weak](Args... args) {
      if (auto state = weak.lock()) state->emit(args...);
    });
  }

  /// Calls every connected slot on this thread, unless the signal is blocked.
  void operator()(Args... args) { state_->emit(args...); }

  void disconnect_all() { state_->signal.disconnect_all_slots(); }
  std::size_t slot_count() const { return state_->signal.num_slots(); }

  /// While blocked, emissions are dropped (not queued).
  void block() { state_->blocked.store(true, std::memory_order_release); }
  void unblock() { state_->blocked.store(false, std::memory_order_release); }
  bool blocked() const { return state_->blocked.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halidor
