// RunCatching: an exception stopped at the unit of work it left, with one log line.
#include "internal/sync/thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.h"

namespace tolvane::sync {
namespace {

// Log lines of the test, and a wait for one.
class LogLines {
 public:
  // The sink captures `this`, so the object must outlive its time as the sink; the destructor
  // takes it out again. mu_ guards lines_, so a line may arrive on a thread other than the waiting
  // one.
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs before the first sleep and scans from the oldest line, so a line logged
    // before this call counts too. False after 20 seconds without a match.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct ThrowCase {
  std::function<void()> raise;
  std::string text;
};

// The thrown int is no std::exception and has no what(), so it covers the fallback text.
const ThrowCase kThrowCases[] = {
    {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
    {[] { throw std::runtime_error("unit broke"); }, "unit broke"},
    {[] { throw 7; }, "unknown exception"},
};

TEST(RunCatchingTest, ReportsAndLogsAFailedUnit) {
  LogLines logs;
  int ran = 0;
  EXPECT_TRUE(RunCatching("unit", [&] { ran++; }));
  for (const ThrowCase& c : kThrowCases) {
    EXPECT_FALSE(RunCatching("unit", c.raise));
    EXPECT_TRUE(logs.WaitFor("[relay] unit stopped by an exception: " + c.text));
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tolvane::sync
