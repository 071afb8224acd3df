// DrainWaiter and Drainable: back-pressure between connections, whichever layer made them. A
// sender that must not run ahead of a congested recipient adds itself as the recipient's waiter
// (AddDrainWaiter, true when it was congested) and is told once (DrainedOne) when the recipient
// has drained, failed or closed. Both may be called from any thread.
#pragma once

#include <memory>

namespace tolvane {

class DrainWaiter {
 public:
  virtual void DrainedOne() = 0;

 protected:
  ~DrainWaiter() = default;
};

class Drainable {
 public:
  virtual bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>& waiter) = 0;

 protected:
  ~Drainable() = default;
};

}  // namespace tolvane
