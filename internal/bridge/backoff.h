// Backoff: the delays between attempts to reach the relay.
//
// The n-th delay in a row (from 0) is drawn uniformly from [d/2, d] with d = min(1 s * 2^n,
// 30 s), and never below 1 s: 1 s, then 1-2 s, 2-4 s, 4-8 s, 8-16 s, then 15-30 s. A connection
// that stayed up for kStable or more starts the series over. The clock is passed in, so tests
// drive it. One owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace tolvane::bridge {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMin{1000};
  static constexpr std::chrono::milliseconds kMax{30000};
  static constexpr std::chrono::seconds kStable{30};

  explicit Backoff(uint64_t seed) : rng_(seed) {}

  // A connection came up at `now`.
  void Up(Clock::time_point now) { up_since_ = now; }
  // The delay before the next attempt, after a loss or a failed attempt at `now`.
  std::chrono::milliseconds Next(Clock::time_point now);

 private:
  std::mt19937_64 rng_;
  int attempts_ = 0;
  Clock::time_point up_since_ = Clock::time_point::max();
};

}  // namespace tolvane::bridge
