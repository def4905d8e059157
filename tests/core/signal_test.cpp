/*
 * Checks when connected slots run and what makes them stop: disconnecting, the end of a scoped
 * connection, blocking, or the end of a chained target or tracked object. The tests count calls or
 * record values, and emit again afterwards to show that a slot stays silent.
 */
#include "core/signal.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using halidor::Signal;

TEST(Signal, SlotsRunOnTheEmittingThreadUntilDisconnected) {
  Signal<int> signal;
  std::vector<int> seen;
  std::thread::id slotThread;
  auto connection = signal.connect([&](int v) {
    seen.push_back(v);
    slotThread = std::this_thread::get_id();
  });
  // Joining before slotThread is read makes the access free of a data race.
  std::thread([&] { signal(1); }).join();
  EXPECT_NE(slotThread, std::this_thread::get_id());
  signal(2);
  EXPECT_EQ(slotThread, std::this_thread::get_id());
  connection.disconnect();
  signal(3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Signal, ScopedConnectionAndDisconnectAll) {
  Signal<> signal;
  int calls = 0;
  {
    Signal<>::ScopedConnection scoped = signal.connect([&] { ++calls; });
    signal();
  }
  signal();
  signal.connect([&] { ++calls; });
  signal.connect([&] { ++calls; });
  EXPECT_EQ(signal.slot_count(), 2u);
  signal.disconnect_all();
  signal();
  EXPECT_EQ(calls, 1);
}

TEST(Signal, BlockedSignalDropsEmissions) {
  Signal<> signal;
  int calls = 0;
  signal.connect([&] { ++calls; });
  signal.block();
  EXPECT_TRUE(signal.blocked());
  signal();
  signal.unblock();
  signal();
  EXPECT_EQ(calls, 1);
}

TEST(Signal, ChainedSignalForwardsObeysTargetBlockAndOutlivesTarget) {
  Signal<> source;
  int calls = 0;
  {
    Signal<> target;
    target.connect([&] { ++calls; });
    source.connect(target);
    source();
    target.block();
    source();  // the target's own flag silences the forwarded emission
    target.unblock();
    source();
  }
  source();  // target gone: nothing to forward to, nothing dangling
  EXPECT_EQ(calls, 2);
}

TEST(Signal, TrackedSlotStopsWithItsObject) {
  Signal<> signal;
  auto owner = std::make_shared<int>(0);
  // The slot holds a raw pointer and does not keep the int alive; tracking the owner is what stops
  // it.
  signal.connect(Signal<>::Slot([raw = owner.get()] { ++*raw; }).track_foreign(owner));
  signal();
  EXPECT_EQ(*owner, 1);
  owner.reset();
  signal();  // must not touch the freed int
  EXPECT_EQ(signal.slot_count(), 0u);
}

TEST(Signal, SlotMayDisconnectItselfDuringEmission) {
  Signal<> signal;
  int calls = 0;
  // The slot needs a connection that exists only after connect returns, so both share this holder,
  // filled in afterwards.
  auto connection = std::make_shared<Signal<>::Connection>();
  *connection = signal.connect([&, connection] {
    ++calls;
    connection->disconnect();
  });
  signal();
  signal();
  EXPECT_EQ(calls, 1);
}

TEST(Signal, ConcurrentConnectAndEmit) {
  Signal<> signal;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = signal.connect([&] { ++calls; });
        signal();
        c.disconnect();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each of the 4 x 200 emissions reaches at least its own slot, giving 800; slots of other
  // threads may add more.
  EXPECT_GE(calls.load(), 800);
  EXPECT_EQ(signal.slot_count(), 0u);
}
