// ManualClock: a stand-in for the steady clock in tests, which moves only when the test moves
// it. It starts at the steady clock's time when it is made, so that times taken from either
// clock are comparable. Fn gives the function that an event loop (loop::LoopGroup::Start) or
// the hub (HubOptions::clock) takes as its clock; the clock must outlive whatever uses it.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tolvane::testing {

class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  ManualClock() : now_(Clock::now().time_since_epoch().count()) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point Now() const {
    return Clock::time_point(Clock::duration(now_.load(std::memory_order_acquire)));
  }
  void Advance(Clock::duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }
  std::function<Clock::time_point()> Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> now_;
};

}  // namespace tolvane::testing
