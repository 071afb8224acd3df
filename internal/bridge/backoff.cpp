#include "internal/bridge/backoff.h"

#include <algorithm>

namespace tolvane::bridge {

std::chrono::milliseconds Backoff::Next(Clock::time_point now) {
  if (up_since_ != Clock::time_point::max() && now - up_since_ >= kStable) attempts_ = 0;
  up_since_ = Clock::time_point::max();
  const int64_t top = std::min<int64_t>(kMin.count() << std::min(attempts_, 16), kMax.count());
  if (attempts_ < 16) ++attempts_;
  std::uniform_int_distribution<int64_t> pick(top / 2, top);
  return std::chrono::milliseconds(std::max<int64_t>(pick(rng_), kMin.count()));
}

}  // namespace tolvane::bridge
